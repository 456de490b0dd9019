// The process-wide durations of the order connection.
#include "mqtt_timing.hpp"

#include "sync.hpp"

namespace halvi::mqtt {
namespace {

Locked<Timing> current_timing;

}  // namespace

Timing timing() { return current_timing.copy(); }

void set_timing(Timing t) { *current_timing.lock() = t; }

}  // namespace halvi::mqtt
