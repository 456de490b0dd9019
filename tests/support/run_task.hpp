// Runs a coroutine on the runtime and waits for its result on the test thread.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include "runtime.hpp"

namespace halvi::testing {

template <class T>
T run_task(Runtime& rt, Task<T> task, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  auto future = asio::co_spawn(rt.io(), std::move(task), asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return future.get();
}

template <class T>
std::future<T> start_task(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.io(), std::move(task), asio::use_future);
}

}  // namespace halvi::testing
