// The process-wide durations of printing, behind a lock of their own.
#include "print_timing.hpp"

#include "sync.hpp"

namespace halvi::print {
namespace {

Locked<Timing> current_timing;

}  // namespace

Timing timing() { return current_timing.copy(); }

void set_timing(Timing t) { *current_timing.lock() = t; }

}  // namespace halvi::print
