// Raw TCP printing: one attempt to resolve a network printer, connect to it,
// send a job and wait until the printer has taken all of it.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <cstdint>
#include <string>

#include "print_types.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace halvi::print {

// One attempt: resolution (on a thread of its own, unless the host is a
// literal address) and connection within timing().connect, then writing every
// byte and shutting the sending side within timing().write. The job is done
// when, within that time, the printer's TCP has acknowledged all of it and the
// printer closes its side without a reset, or when the time is up with
// nothing left unacknowledged and the connection still open. Failures:
// "Printer IP address is missing", "No answer from {host}:{port}", "Could not
// connect to …", "Printer … stopped responding" (the time is up with bytes not
// taken), "Printer … closed the connection before the whole job arrived" (a
// reset, or its side closed with bytes not taken), "Sending to … failed: …".
Task<Status> send_network_attempt(std::string host, std::uint16_t port, Bytes bytes);

}  // namespace halvi::print
