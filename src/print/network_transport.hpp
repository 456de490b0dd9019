// Raw TCP printing: one attempt to resolve a network printer, connect to it,
// send a job and wait for the printer to close its side.
#pragma once

#include <cstdint>
#include <string>

#include "print_types.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace halvi::print {

// One attempt: resolution (on `pool`, unless the host is a literal address)
// and connection within timing().connect, then writing every byte and
// shutting the sending side within timing().write; the job is done when the
// printer closes its side or that time is up. Failures: "Printer IP address
// is missing", "No answer from {host}:{port}", "Could not connect to …",
// "Printer … stopped responding", "Sending to … failed: …".
Task<Status> send_network_attempt(asio::thread_pool* pool, std::string host, std::uint16_t port, Bytes bytes);

}  // namespace halvi::print
