// The command layer of the twelve page commands.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json.hpp"
#include "result.hpp"
#include "shell.hpp"
#include "state.hpp"

namespace halvi {

// The argument error of the command layer: names the argument and the command.
Error argument_error(std::string_view command, std::string_view argument, std::string_view problem);

// The names of the registered commands, in ascending byte order: what the
// capability table's permissions are made from.
const std::vector<std::string>& command_names();

// The command table; takes the call (and answers it) when the name is one of
// its commands, and returns false for any other name, leaving `call` intact.
bool dispatch_command(App& app, shell::Invocation& call);

}  // namespace halvi
