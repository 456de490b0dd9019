// Free loopback ports and address blocks for the peers that tests start.
#pragma once

#include <cstdint>
#include <string>

namespace halvi::testing {

// A TCP port on 127.0.0.1 that nothing had bound when it was picked, from
// below the ephemeral range, and claimed for this process's lifetime against
// the other test processes of the machine (which take their ports here too).
// A process that does not come through here may still bind it later.
std::uint16_t free_port();

// A loopback /24 of this process's own, "127.X.Y." (X from 1 to 254; the
// caller appends the host number), claimed like free_port()'s ports, with
// nothing bound on port 9100 of any of its addresses when it was picked.
// Tests that listen on or scan the printer port use one each, so that they
// never meet another test's printers.
std::string own_loopback_network();

}  // namespace halvi::testing
