// The order connection's request queue and its sender.
#include "mqtt_request_queue.hpp"

#include <algorithm>

#include "mqtt_wire.hpp"

namespace halvi::mqtt {

// A capacity of 0 becomes 1, so a push that waits for room can still get through once the queue is
// emptied.
RequestQueue::RequestQueue(std::size_t capacity) : room_(std::max<std::size_t>(1, capacity)) {}

Task<Status> RequestQueue::push(Request request) {
  {
    std::lock_guard l(mutex_);
    if (closed_) co_return fail(std::string(send_failed_text));
    if (!connected_) co_return ok();
  }
  // The wait for room happens outside the mutex, so the queue may be closed or disconnected
  // meanwhile; hence both checks run again below, and a permit not used here is released when it
  // goes out of scope.
  auto permit = co_await room_.acquire();
  std::function<void()> wake;
  {
    std::lock_guard l(mutex_);
    if (closed_) co_return fail(std::string(send_failed_text));
    if (!connected_) co_return ok();
    // The permit travels with the request and gives its room back only when the driver drops the
    // request after take_all.
    request.room = std::move(permit);
    items_.push_back(std::move(request));
    wake = wake_;
  }
  // Waking outside the lock lets the wake function call back into the queue, such as take_all,
  // without locking mutex_ a second time.
  if (wake) wake();
  co_return ok();
}

// No permit is taken, so requests queued this way can push the queue past its capacity.
Status RequestQueue::push_now(Request request) {
  std::function<void()> wake;
  {
    std::lock_guard l(mutex_);
    if (closed_) return fail(std::string(send_failed_text));
    if (!connected_) return ok();
    items_.push_back(std::move(request));
    wake = wake_;
  }
  if (wake) wake();
  return ok();
}

void RequestQueue::set_connected(bool connected) {
  // Declared before the lock guard, so the dropped requests, and the room their permits give back,
  // are released only after the mutex is unlocked.
  std::deque<Request> dropped;
  std::lock_guard l(mutex_);
  connected_ = connected;
  if (!connected) dropped.swap(items_);
}

std::deque<Request> RequestQueue::take_all() {
  std::deque<Request> out;
  std::lock_guard l(mutex_);
  out.swap(items_);
  return out;
}

void RequestQueue::close() {
  std::deque<Request> dropped;
  {
    std::lock_guard l(mutex_);
    closed_ = true;
    dropped.swap(items_);
    wake_ = nullptr;
  }
}

void RequestQueue::set_wake(std::function<void()> wake) {
  std::lock_guard l(mutex_);
  if (!closed_) wake_ = std::move(wake);
}

Task<Status> RequestSender::subscribe(std::string topic, int qos) {
  // Unlike push while disconnected, which reports ok, a missing queue or a refused filter fails at
  // once.
  if (!queue_ || !valid_topic_filter(topic)) co_return fail(std::string(send_failed_text));
  Request r;
  r.kind = Request::Kind::Subscribe;
  r.topics.push_back(std::move(topic));
  r.qos = qos;
  co_return co_await queue_->push(std::move(r));
}

Task<Status> RequestSender::disconnect() {
  if (!queue_) co_return fail(std::string(send_failed_text));
  Request r;
  r.kind = Request::Kind::Disconnect;
  co_return co_await queue_->push(std::move(r));
}

Status RequestSender::subscribe_all_now(std::vector<std::string> topics, int qos) {
  if (!queue_) return fail(std::string(send_failed_text));
  Request r;
  r.kind = Request::Kind::Subscribe;
  r.qos = qos;
  for (auto& t : topics)
    if (valid_topic_filter(t)) r.topics.push_back(std::move(t));
  // When every topic was refused, or none was given, nothing is queued and the call still
  // succeeds.
  if (r.topics.empty()) return ok();
  return queue_->push_now(std::move(r));
}

}  // namespace halvi::mqtt
