/*
 * Returns system or steady time from a replacement function when one is set, else from the
 * standard clocks.
 */
#include "clock.hpp"

#include <mutex>

namespace halvi::clock {
namespace {
std::mutex mutex;
std::function<SystemTime()> system_fn;
std::function<SteadyTime()> steady_fn;
}  // namespace

SystemTime system_now() {
  // The replacement runs under this non-recursive lock, so it must not call these functions
  // itself.
  std::lock_guard lock(mutex);
  return system_fn ? system_fn() : std::chrono::system_clock::now();
}

SteadyTime steady_now() {
  std::lock_guard lock(mutex);
  return steady_fn ? steady_fn() : std::chrono::steady_clock::now();
}

void set_system_clock(std::function<SystemTime()> fn) {
  std::lock_guard lock(mutex);
  system_fn = std::move(fn);
}

void set_steady_clock(std::function<SteadyTime()> fn) {
  std::lock_guard lock(mutex);
  steady_fn = std::move(fn);
}

}  // namespace halvi::clock
