// The sending thread: one envelope at a time, the rate limits kept from each
// response, crash-report files removed once sent, and the shutdown that
// sends what it can within its time.
#include "sentry_sender.hpp"

#include <system_error>
#include <utility>

#include "clock.hpp"
#include "sentry_envelope.hpp"

namespace halvi::sentry {

// The thread is handed its own copy of the shared pointer, so the sender stays alive for as long
// as the thread runs, even after every caller has let go of it. That is what lets finish_close
// detach a thread that is still running.
std::shared_ptr<Sender> Sender::start(SenderOptions options) {
  auto self = std::make_shared<Sender>(std::move(options));
  self->thread_ = std::thread(&Sender::run, self);
  return self;
}

bool Sender::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool Sender::enqueue(Queued item) {
  std::lock_guard lock(mutex_);
  // The rate limits are checked here too, so an event the server would refuse never takes a queue
  // slot.
  if (closed_ || limits_.limited("error", clock::steady_now())) return false;
  // Items already waiting are kept. With the default capacity of 1, a second event that arrives
  // while one is still waiting is dropped, but an item that is in flight no longer counts, since
  // run has already popped it.
  if (queue_.size() >= options_.queue_capacity) return false;  // full: the newest goes
  queue_.push_back(std::move(item));
  cv_.notify_all();
  return true;
}

// An empty result means no response at all, so run neither updates the limits nor removes the
// crash file. A throwing transport counts as no response.
std::optional<HttpResponse> Sender::send(const Queued& item) {
  std::string body =
      make_envelope(item.event, options_.dsn, options_.sdk_name, options_.sdk_version, clock::system_now());
  if (options_.transport) {
    try {
      return options_.transport(body);
    } catch (...) {
      return std::nullopt;
    }
  }
  HttpHeaders headers = {{"Content-Type", "application/x-sentry-envelope"},
                         {"X-Sentry-Auth", options_.dsn.auth_header(options_.sdk_name + "/" + options_.sdk_version)}};
  // The post is given the cancel flag that finish_close sets, so a slow transfer can stop before
  // transfer_timeout.
  auto r =
      options_.http->post(options_.dsn.envelope_url(), headers, std::move(body), options_.transfer_timeout, &cancel_);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

void Sender::run(std::shared_ptr<Sender> self) {
  std::unique_lock lock(self->mutex_);
  for (;;) {
    // Once stopping_ is set the loop ends at once, and whatever is still queued is left unsent.
    self->cv_.wait(lock, [&] { return self->stopping_ || !self->queue_.empty(); });
    if (self->stopping_) break;
    Queued item = std::move(self->queue_.front());
    self->queue_.pop_front();
    // An item that is held back is still popped and then dropped, not put back. in_flight_ is set
    // before the unlock, so flush cannot see an empty queue while this item is between pop and
    // send.
    bool held = self->limits_.limited("error", clock::steady_now());
    self->in_flight_ = true;
    lock.unlock();
    std::optional<HttpResponse> response;
    if (!held) {
      try {
        response = self->send(item);
      } catch (...) {
      }
      // Any response, whatever its status, counts as sent and deletes the file. A failed or held
      // send keeps the file on disk.
      if (response && item.remove_after) {
        std::error_code ec;
        std::filesystem::remove(*item.remove_after, ec);
      }
    }
    lock.lock();
    // The response is read under the lock because enqueue consults the same limits.
    if (response) self->limits_.update(*response, clock::steady_now());
    self->in_flight_ = false;
    self->cv_.notify_all();
  }
  // The lock is still held here, since the wait returned with it, so waiters see finished_
  // together with the notify.
  self->finished_ = true;
  self->cv_.notify_all();
}

bool Sender::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A finished thread also ends the wait with true, even though its queue may still hold items.
  return cv_.wait_for(lock, timeout, [&] { return (queue_.empty() && !in_flight_) || finished_; });
}

// This only stops enqueue; the thread keeps sending until finish_close runs.
bool Sender::begin_close() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  closed_ = true;
  return true;
}

void Sender::finish_close(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // The queue gets up to `timeout` to drain. After that, stopping_ is set whether or not it
  // drained.
  cv_.wait_until(lock, deadline, [&] { return (queue_.empty() && !in_flight_) || finished_; });
  stopping_ = true;
  cancel_ = true;
  cv_.notify_all();
  // A request in flight notices the cancel within about 100 ms.
  bool done = cv_.wait_for(lock, std::chrono::milliseconds(300), [&] { return finished_; });
  lock.unlock();
  // A second finish_close finds the thread already joined or detached and returns here.
  if (!thread_.joinable()) return;
  if (done)
    thread_.join();
  else
    thread_.detach();  // it owns what it uses and ends on its own
}

}  // namespace halvi::sentry
