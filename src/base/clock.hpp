// The program's clocks, replaceable in tests.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <chrono>
#include <functional>

namespace halvi::clock {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

SystemTime system_now();
SteadyTime steady_now();

// Tests only: replace a clock; an empty function restores the real one.
void set_system_clock(std::function<SystemTime()> fn);
void set_steady_clock(std::function<SteadyTime()> fn);

}  // namespace halvi::clock
