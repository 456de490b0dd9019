// The first-result signal: a channel of one, closed when either half is
// dropped, and the wait for it with a time limit.
#include "mqtt_first_result.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace halvi::mqtt {

using SignalChannel = asio::experimental::concurrent_channel<void(asio::error_code, FirstResult)>;

struct FirstResultSender::State {
  explicit State(const asio::any_io_executor& ex) : channel(ex, 1) {}
  SignalChannel channel;
  // The task that sends on it: a refusal ends that task, so it counts as
  // ended from the moment the refusal is sent.
  std::shared_ptr<EventLoopTask::Control> task;
};

FirstResultSender& FirstResultSender::operator=(FirstResultSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

FirstResultSender::~FirstResultSender() { close(); }

void FirstResultSender::close() {
  if (state_) std::exchange(state_, nullptr)->channel.close();
}

void FirstResultSender::attach_task(std::shared_ptr<EventLoopTask::Control> task) {
  if (state_) state_->task = std::move(task);
}

void FirstResultSender::send(FirstResult result) {
  if (!state_) return;
  auto state = std::exchange(state_, nullptr);
  if (result.failure && state->task) state->task->ended = true;
  (void)state->channel.try_send(asio::error_code(), std::move(result));
}

FirstResultReceiver::~FirstResultReceiver() {
  if (state_) state_->channel.close();
}

Task<std::optional<FirstResult>> FirstResultReceiver::wait(std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto r = co_await (state_->channel.async_receive(token) || timer.async_wait(token));
  if (r.index() == 0) {
    auto& [ec, value] = std::get<0>(r);
    if (!ec) co_return std::move(value);
  }
  co_return std::nullopt;
}

std::pair<FirstResultSender, FirstResultReceiver> make_first_result_signal(const asio::any_io_executor& ex) {
  auto state = std::make_shared<FirstResultSender::State>(ex);
  return {FirstResultSender(state), FirstResultReceiver(state)};
}

}  // namespace halvi::mqtt
