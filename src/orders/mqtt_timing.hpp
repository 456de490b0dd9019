// The durations of the order connection: the reconnection back-off, the wait
// for a connect request's first outcome and the CONNACK timeout. Tests
// shrink them; the program keeps the defaults.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <chrono>
#include <cstdint>

namespace halvi::mqtt {

// The reconnection back-off doubles from one `Timing::backoff_unit` up to
// this many of them.
inline constexpr std::uint32_t backoff_cap_units = 30;

struct Timing {
  // One second of the reconnection back-off (1, 2, 4 ... backoff_cap_units of them).
  std::chrono::milliseconds backoff_unit{1000};
  // How long a connect request waits for the first attempt's outcome.
  std::chrono::milliseconds first_result_wait{20000};
  // From the start of a connection attempt to the broker's CONNACK.
  std::chrono::milliseconds connack_timeout{10000};
};
Timing timing();
void set_timing(Timing t);

}  // namespace halvi::mqtt
