// The one-shot signal by which a new connection's event loop tells the
// connect request how its first attempt ended.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "event_loop_task.hpp"
#include "runtime.hpp"

namespace halvi::mqtt {

// The outcome of a connection's first attempt: success (no failure text) or
// the refusal text.
struct FirstResult {
  std::optional<std::string> failure;
};

// The sending half of the one-shot first-result signal. Dropping it unsent
// closes the signal.
class FirstResultSender {
 public:
  struct State;
  FirstResultSender() = default;
  explicit FirstResultSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  FirstResultSender(FirstResultSender&&) noexcept = default;
  FirstResultSender& operator=(FirstResultSender&& other) noexcept;
  ~FirstResultSender();

  // Sends once; a send without a receiver is ignored.
  void send(FirstResult result);
  explicit operator bool() const { return state_ != nullptr; }
  // Called by spawn_event_loop with the task that owns this sender.
  void attach_task(std::shared_ptr<EventLoopTask::Control> task);

 private:
  void close();
  std::shared_ptr<State> state_;
};

class FirstResultReceiver {
 public:
  explicit FirstResultReceiver(std::shared_ptr<FirstResultSender::State> state) : state_(std::move(state)) {}
  FirstResultReceiver(FirstResultReceiver&&) noexcept = default;
  ~FirstResultReceiver();

  // The result, or nothing when the time ran out or the sender was dropped
  // without sending.
  Task<std::optional<FirstResult>> wait(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<FirstResultSender::State> state_;
};

std::pair<FirstResultSender, FirstResultReceiver> make_first_result_signal(const asio::any_io_executor& ex);

}  // namespace halvi::mqtt
