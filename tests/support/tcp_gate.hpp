// A TCP port on 127.0.0.1 that a test switches between states of a server
// that is down, hanging or up: it closes each connection at once, holds it
// without answering, or relays it to another local port (for example the
// test's HTTPS server, so the TLS session is the real one).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace halvi::testing {

class TcpGate {
 public:
  enum class Mode { Close, Hold, Forward };

  TcpGate();  // binds a free port, mode Close
  ~TcpGate();
  TcpGate(const TcpGate&) = delete;
  TcpGate& operator=(const TcpGate&) = delete;

  std::uint16_t port() const { return port_; }
  // Held connections are closed when the mode changes.
  void close_all();
  void hold_all();
  void forward_to(std::uint16_t port);

  // When each connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> accepted();

 private:
  struct Pipe {
    int a = -1;  // the client
    int b = -1;  // the forwarded side, or -1
  };
  void run();
  void set(Mode mode, std::uint16_t target);
  void drop(Pipe& p);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  Mode mode_ = Mode::Close;
  std::uint16_t target_ = 0;
  bool stop_ = false;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::vector<Pipe> pipes_;  // touched by the thread only, under mutex_
  std::thread thread_;
};

}  // namespace halvi::testing
