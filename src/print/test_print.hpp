// The test print: where the settings page's "print a test page" goes and the
// hv_test_print command that sends the page there.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <string>
#include <string_view>

#include "json.hpp"
#include "print_host.hpp"
#include "print_types.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace halvi::print {

// Where `hv_test_print` prints: kind exactly "network" splits the trimmed
// target at its last ':' (no ':' = port 9100); any other kind names a system
// printer. Fails with "Port must be a number".
Result<PrintTarget> test_print_target(std::string_view kind, std::string_view target);

// The command body: prints the test page on the chosen printer through the
// dispatch; "Test page sent" or the dispatch's error.
Task<Result<Json>> hv_test_print(PrintHandle host, std::string kind, std::string target);

}  // namespace halvi::print
