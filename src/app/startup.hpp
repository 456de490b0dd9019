// Start-up and the run loop.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell.hpp"
#include "state.hpp"

namespace halvi {

// The program's file as it was named when the process started (empty where
// that cannot be read). Restarts and the login item start this path, so after
// an upgrade has renamed a new file over it they run the new program. Read on
// the first call: `main` makes that call before anything else.
const std::filesystem::path& program_file();

// Turns the process into the desktop application on `host`: error reporting,
// the six services, the hooks, the context (built on a thread with an 8 MiB
// stack), then the event loop. Returns the process's exit code once the loop
// has ended (a restart replaces the process instead). Main thread, once.
int run(shell::Host& host, std::vector<std::string> args);
// The same, with `on_ready` called on the main thread right after a
// successful setup (for builds that embed the program, such as test probes).
int run(shell::Host& host, std::vector<std::string> args, std::function<void(App&)> on_ready);

void on_run_event(App& app, shell::RunEvent event);
// A second launch brings the main window forward; its arguments change nothing.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

// The setup hook: runs once on the main thread when the event loop is ready.
Status setup(App& app, shell::Shell& shell);

// Every page call the shell accepted from a window's top-level page enters
// here, on the main thread: the capability table decides by command, window
// and page (a refusal names the command), then the command table.
void handle_invocation(App& app, shell::Invocation call);

}  // namespace halvi
