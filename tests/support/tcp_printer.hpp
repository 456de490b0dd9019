// Raw TCP printers on loopback for tests: a listener that records what each
// connection sends, and listeners that misbehave in the ways real printers do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvi::testing {

class TcpPrinter {
 public:
  enum class Mode {
    Record,       // read every connection to its end and keep the bytes
    CloseAtOnce,  // accept, then close without reading
    Reset,        // accept, then reset the connection when data arrives
    NeverRead,    // accept and hold the connection, never reading
    ResetMidJob,  // read like Record, then reset once reset_after() bytes came
    CloseMidJob,  // read like Record, then close once reset_after() bytes came
    // Record, but as a printer that talks back: a 4-byte status report on
    // connect, one status byte for every status query (DLE EOT) in the job,
    // a 4 KiB receive buffer and small reads.
    TalkBack,
    // Record, but slowly and talking all along: 1 KiB every 10 ms, a status
    // byte every millisecond, a 4 KiB receive buffer.
    SlowTalker,
  };
  static constexpr std::string_view status_report = "\x14\x00\x00\x0f";

  // Binds `address` (127.0.0.x) and `port` (0 = a free one).
  explicit TcpPrinter(Mode mode = Mode::Record, std::string address = "127.0.0.1", std::uint16_t port = 0);
  ~TcpPrinter();
  TcpPrinter(const TcpPrinter&) = delete;
  TcpPrinter& operator=(const TcpPrinter&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // "127.0.0.1:PORT"
  std::string address_text() const { return address_ + ":" + std::to_string(port_); }

  // Record mode: while closed, connections are accepted but not read, so a
  // large job stalls in its write. Open at start.
  void close_gate();
  void open_gate();

  // ResetMidJob, CloseMidJob: how many bytes of each connection are read
  // before the reset or the close (64 KiB unless set).
  void reset_after(std::size_t bytes);

  // Connections accepted so far.
  std::size_t connections();
  // The bytes of each connection that ended (peer closed), in accept order.
  std::vector<std::string> jobs();
  // Waits until `n` connections have ended; false on timeout.
  bool wait_for_jobs(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct Conn {
    int fd;
    std::size_t index;
    std::string data;
    bool done = false;
    std::chrono::steady_clock::time_point next_read{}, next_status{};
  };
  void run();
  // SlowTalker: what is due on each connection; the next time anything is.
  std::chrono::steady_clock::time_point talk_slowly();
  void finish(Conn& c);

  Mode mode_;
  std::string address_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_open_ = true;
  std::size_t reset_after_ = 64 * 1024;
  bool stop_ = false;
  std::size_t accepted_ = 0;
  std::vector<Conn> conns_;
  std::vector<int> held_;
};

// A port on 127.0.0.1 held by a socket that never listens: connections are
// refused, and no other socket can take the port while it lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A plain listener on 127.0.0.1 that a test speaks through by hand: it
// accepts only when asked.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::uint16_t port() const { return port_; }
  // Waits for the next connection: its descriptor, or -1.
  int accept();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A listener whose accept queue is full: a connection attempt gets no answer.
class SilentListener {
 public:
  explicit SilentListener(std::string address = "127.0.0.1", std::uint16_t port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace halvi::testing
