// The GTK 3 / WebKitGTK 4.1 backend of the shell seam.
#pragma once

#include <cstdint>
#include <memory>

#include "shell.hpp"

namespace halvi::gtk {

struct HostOptions {
  // WebDriver may drive the windows (WebKit's automation). The shipped
  // program leaves it off; only the test programs turn it on.
  bool automation = false;
};

// The host for this process; `argv` is kept for the single-instance hand-over.
std::unique_ptr<shell::Host> make_host(int argc, char** argv, HostOptions options = {});

// How many page-call bodies this process has copied out of the engine to
// read them: only those that carry their window's key (for the test program).
std::uint64_t page_messages_read();

}  // namespace halvi::gtk
