// The GTK 3 / WebKitGTK 4.1 backend of the shell seam.
#pragma once

#include <memory>

#include "shell.hpp"

namespace halvi::gtk {

// The host for this process; `argv` is kept for the single-instance hand-over.
std::unique_ptr<shell::Host> make_host(int argc, char** argv);

}  // namespace halvi::gtk
