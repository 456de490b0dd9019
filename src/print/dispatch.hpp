// The one way bytes reach a printer: the printer's own lock, one attempt on
// the target's transport, the one retry and the printer's last result.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <string>

#include "print_host.hpp"
#include "print_types.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace halvi::print {

// Waits for the printer's own lock (first come, first served), sends,
// retries a failed send once after 1 s (never for an unsupported type) and
// records the printer's last result while the lock is still held.
Task<Status> dispatch_job(PrintHandle host, PrintTarget target, Bytes bytes);

// One attempt on the target's transport. Network: 5 s to resolve and
// connect, then 15 s to write everything and shut the sending side. System:
// `run_lp_job`, awaited on the runtime.
Task<Status> send_to_printer(PrintHandle host, PrintTarget target, Bytes bytes);

// The key of the printer's last result, or empty for an unsupported target.
std::string result_key(const PrintTarget& target);

}  // namespace halvi::print
