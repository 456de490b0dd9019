// How long the steps of printing may take: one network attempt, the pause
// before the retry, one `lp` and one `lpstat` run. One setting for the whole
// process, so that tests can shrink it.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <chrono>

namespace halvi::print {

// Durations of one dispatch. Tests shrink them; the program keeps the
// defaults.
struct Timing {
  // Resolution and connection of one network attempt.
  std::chrono::milliseconds connect{5000};
  // Writing every byte and shutting the sending side, after the connection.
  std::chrono::milliseconds write{15000};
  // The pause before the one retry.
  std::chrono::milliseconds retry_pause{1000};
  // How long one `lp` run and one `lpstat` run may take before it is killed.
  std::chrono::seconds lp{60};
  std::chrono::seconds lpstat{15};
};
Timing timing();
void set_timing(Timing t);

}  // namespace halvi::print
