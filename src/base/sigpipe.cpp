/*
 * Sets SIGPIPE to be ignored for the whole process; calling again changes nothing.
 */
#include "sigpipe.hpp"

#include <csignal>

namespace halvi {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace halvi
