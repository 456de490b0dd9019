// The GTK 3 / WebKitGTK 4.1 backend of the shell seam.
#pragma once
#ifndef HALVI_LAYER_SHELL
#error "shell/ headers are for the shell layer and those above it, included by name"
#endif

#include <chrono>
#include <cstdint>
#include <memory>

#include "shell.hpp"

namespace halvi::gtk {

struct HostOptions {
  // WebDriver may drive the windows (WebKit's automation). The shipped
  // program leaves it off; only the test programs turn it on.
  bool automation = false;
  // How long a page's process may go without answering, with no dialog of
  // its own open, before it is ended and the page loaded again.
  std::chrono::milliseconds unresponsive_page_limit{30'000};
};

// The host for this process; `argv` is kept for the single-instance hand-over.
std::unique_ptr<shell::Host> make_host(int argc, char** argv, HostOptions options = {});

// How many page-call bodies this process has copied out of the engine to
// read them: only those that carry their window's key (for the test program).
std::uint64_t page_messages_read();

}  // namespace halvi::gtk
