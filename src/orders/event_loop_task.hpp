// The handle of a connection's event-loop task and the state it shares with
// the task's frame and its first-result signal: the strand, the cancellation
// signal and the ended flag.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime.hpp"

namespace halvi::mqtt {

class EventLoopTask {
 public:
  struct Control;
  EventLoopTask() = default;
  explicit EventLoopTask(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  // Whether the task has returned or was cancelled and is gone.
  bool ended() const;
  // Ends the task at its next await point (a message being handled is
  // handled to its end first).
  void cancel();

 private:
  std::shared_ptr<Control> control_;
};

struct EventLoopTask::Control {
  explicit Control(asio::any_io_executor ex) : strand_(std::move(ex)) {}

  // Runs `fn` on the task's strand, unless the task is gone.
  template <class F>
  void post(F fn) {
    std::lock_guard l(mutex_);
    if (strand_) asio::post(*strand_, std::move(fn));
  }
  // The task's frame lets go of the strand when it is destroyed, so that no
  // executor outlives the runtime it belongs to.
  void forget_strand() {
    std::lock_guard l(mutex_);
    strand_.reset();
  }

  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> ended{false};
  std::atomic<bool> cancel_requested{false};

 private:
  std::mutex mutex_;
  std::optional<asio::any_io_executor> strand_;
};

}  // namespace halvi::mqtt
