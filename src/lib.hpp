// Start-up and the run loop.
#pragma once

namespace halvi {

// Turns the process into the desktop application; returns its exit code.
int run(int argc, char** argv);

}  // namespace halvi
