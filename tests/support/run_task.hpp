// Runs a coroutine on the runtime and waits for its result on the test thread.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include "runtime.hpp"

namespace halvi::testing {

namespace detail {
// Results need not be default-constructible to travel through a future.
template <class T>
Task<std::optional<T>> hold(Task<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// A started task whose result the test collects later.
template <class T>
class Started {
 public:
  explicit Started(std::future<std::optional<T>> f) : f_(std::move(f)) {}
  bool done() { return f_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  T get(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    if (f_.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return std::move(*f_.get());
  }

 private:
  std::future<std::optional<T>> f_;
};

template <class T>
Started<T> start_task(Runtime& rt, Task<T> task) {
  return Started<T>(asio::co_spawn(rt.io(), detail::hold(std::move(task)), asio::use_future));
}

template <class T>
T run_task(Runtime& rt, Task<T> task, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  return start_task(rt, std::move(task)).get(timeout);
}

}  // namespace halvi::testing
