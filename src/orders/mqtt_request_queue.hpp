// What the program asks of the order connection: subscribe and disconnect
// requests in a bounded queue, which the connection driver empties.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "runtime.hpp"

namespace halvi::mqtt {

// The failure text of every request the client cannot take.
inline constexpr std::string_view send_failed_text = "Failed to send mqtt requests to eventloop";

struct Request {
  enum class Kind { Subscribe, Disconnect };
  Kind kind = Kind::Subscribe;
  std::vector<std::string> topics;
  int qos = 1;
  AsyncSemaphore::Permit room;  // given back when the request is dropped
};

class RequestQueue {
 public:
  explicit RequestQueue(std::size_t capacity);

  // While the connection is not up, requests are taken and let go at once:
  // every connection acknowledgement subscribes the whole topic set again,
  // and there is nothing to disconnect. So nobody waits on a queue that no
  // one empties during a back-off pause.
  Task<Status> push(Request request);
  // Without waiting for room: for the driver's own task, which is the one
  // that empties the queue.
  Status push_now(Request request);

  void set_connected(bool connected);
  std::deque<Request> take_all();
  // Refuses further requests; the dropped ones give their room back, which
  // lets waiting senders through to see the queue closed.
  void close();
  // Called after each request is queued, from the sender's thread.
  void set_wake(std::function<void()> wake);

 private:
  AsyncSemaphore room_;  // declared first: outlives the permits in items_
  std::mutex mutex_;
  bool closed_ = false;
  bool connected_ = false;
  std::deque<Request> items_;
  std::function<void()> wake_;
};

// Queues requests for the connection driver. Copies share one queue; the
// queue closes when the driver is dropped.
class RequestSender {
 public:
  RequestSender() = default;
  explicit RequestSender(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) {}

  // Completes once the request is queued (waiting while the queue is full);
  // fails with `send_failed_text` for a filter the client refuses or a
  // closed queue.
  Task<Status> subscribe(std::string topic, int qos);
  Task<Status> disconnect();

  // One request for all `topics` (invalid filters left out), queued without
  // waiting for room. For the driver's own task, which is the one that
  // empties the queue and so must never wait for room in it.
  Status subscribe_all_now(std::vector<std::string> topics, int qos);

  explicit operator bool() const { return queue_ != nullptr; }

 private:
  std::shared_ptr<RequestQueue> queue_;
};

}  // namespace halvi::mqtt
