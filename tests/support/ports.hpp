// Free loopback ports for the peers that tests start.
#pragma once

#include <cstdint>

namespace halvi::testing {

// A free TCP port on 127.0.0.1 (bound to port 0, then let go).
std::uint16_t free_port();

}  // namespace halvi::testing
