// The background sender of an error-reporting client: a bounded queue of
// finished events and one thread that sends each as an envelope over HTTP
// (or through a test's transport), holding back what the server's rate
// limits ask for.
#pragma once
#ifndef HALVI_LAYER_REPORTS
#error "reports/ headers are for the reports layer and those above it, included by name"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http.hpp"
#include "json.hpp"
#include "sentry_dsn.hpp"
#include "sentry_rate_limits.hpp"

namespace halvi::sentry {

// Replaces the HTTP transport: gets the envelope text, returns the response
// the server would have given.
using Transport = std::function<HttpResponse(const std::string& envelope)>;

struct Queued {
  Json event;
  std::optional<std::filesystem::path> remove_after;  // a crash report sent from its file
};

struct SenderOptions {
  Dsn dsn;
  std::shared_ptr<HttpClient> http;  // unused with a transport
  Transport transport;
  std::string sdk_name;
  std::string sdk_version;
  std::size_t queue_capacity = 1;
  std::chrono::milliseconds transfer_timeout{15000};
};

class Sender {
 public:
  // Starts the sending thread, which shares the sender.
  static std::shared_ptr<Sender> start(SenderOptions options);

  // Whether close() has begun: later events are dropped.
  bool closed();
  // Queues a finished event; false when dropped (closed, held back by the
  // rate limits, or the queue is full).
  bool enqueue(Queued item);
  // Waits until the queue is empty and nothing is in flight, or `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Stops taking events; false when that had happened already.
  bool begin_close();
  // Sends what is queued within `timeout`, then stops the thread.
  void finish_close(std::chrono::milliseconds timeout);

  explicit Sender(SenderOptions options) : options_(std::move(options)) {}

 private:
  static void run(std::shared_ptr<Sender> self);
  std::optional<HttpResponse> send(const Queued& item);

  SenderOptions options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  RateLimits limits_;
  bool in_flight_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool finished_ = false;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace halvi::sentry
