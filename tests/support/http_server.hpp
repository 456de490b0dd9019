// A loopback HTTP/1.1 server for tests. It listens on 127.0.0.1 at a port
// the system picks, serves each connection on a thread of its own, records
// every request (method, target, headers with lower-case names, body; a
// chunked body is decoded) and answers with the reply the test set: a
// status, headers and a body, optionally after a delay, after release(),
// or never (the connection stays open until the server stops).
//
//   HttpServer server;
//   server.set_reply({.status = 429, .headers = {{"Retry-After", "60"}}});
//   ... point a client at server.url("/api/1/envelope/") ...
//   ASSERT_TRUE(server.wait_for_requests(1));
//   auto body = server.requests()[0].body;
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvi::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Mode {
    answer,        // answer after `delay`
    hold,          // answer once release() is called (or the server stops: then close)
    never,         // never answer; close when the server stops
    close_at_once  // close the connection without a word
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
  Mode mode = Mode::answer;
};

class HttpServer {
 public:
  explicit HttpServer(Reply reply = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // The reply to every later request.
  void set_reply(Reply reply);
  // Replies for the next requests, one each, before the standing reply.
  void queue_reply(Reply reply);
  // Answers the requests held so far (Mode::hold).
  void release();

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Polls until at least `n` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void accept_loop();
  void serve(int fd);
  Reply next_reply();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t release_count_ = 0;
  Reply reply_;
  std::deque<Reply> queued_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace halvi::testing
