#include "wait.hpp"

#include <algorithm>
#include <thread>

namespace halvi::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Quick at first (most conditions hold within milliseconds), then no more
  // often than the costly ones (screenshots, WebDriver calls) bear.
  auto pause = 2ms;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
  }
}

bool stays_true(const std::function<bool()>& holds, std::chrono::milliseconds span) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!holds()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return holds();
}

}  // namespace halvi::testing
