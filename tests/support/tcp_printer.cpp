/*
 * Implements the loopback printer fixtures. TcpPrinter runs one thread that polls a wake pipe, the
 * listening socket and, when the gate is open and the mode is not SlowTalker, every unfinished
 * connection. It applies the mode on each accept, appends what each connection sends to its Conn,
 * and calls finish when the peer ends or the mode says to stop. Test-thread calls share mutex_
 * with that thread and wait on changed_, which finish and each accept signal. RefusingPort,
 * LoopbackListener and SilentListener are plain sockets set up once in their constructors.
 */
#include "tcp_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace halvi::testing {
namespace {

sockaddr_in make_addr(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton accepts only dotted IPv4 text; anything else throws rather than binding a zeroed
  // address.
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  return a;
}

// After a bind to port 0, this is how the port the kernel chose is learned.
std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int listen_on(const std::string& address, std::uint16_t port, int backlog, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Inherited by accepted connections: a printer that stops reading fills up
  // quickly.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  auto a = make_addr(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " + std::strerror(e));
  }
  if (::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("listen");
  }
  return fd;
}

}  // namespace

TcpPrinter::TcpPrinter(Mode mode, std::string address, std::uint16_t port) : mode_(mode), address_(std::move(address)) {
  // TalkBack and SlowTalker get a 4 KiB receive buffer so a job backs up into the sender quickly;
  // the other modes get 64 KiB.
  const bool small_buffer = mode == Mode::TalkBack || mode == Mode::SlowTalker;
  listen_fd_ = listen_on(address_, port, 64, small_buffer ? 4 * 1024 : 64 * 1024);
  port_ = bound_port(listen_fd_);
  // This pipe is blocking; run() reads it once, and only after poll has reported it readable.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

TcpPrinter::~TcpPrinter() {
  {
    std::lock_guard l(mutex_);
    stop_ = true;
  }
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  // stop_ is set and the wake byte written before the join, so a poll with no timeout still
  // returns.
  thread_.join();
  for (auto& c2 : conns_)
    if (c2.fd >= 0) ::close(c2.fd);
  // Connections held in NeverRead mode stay open until here.
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// No wake byte is sent here. The poll in progress keeps watching connections, and the closed gate
// takes effect on the next pass.
void TcpPrinter::close_gate() {
  std::lock_guard l(mutex_);
  gate_open_ = false;
}

void TcpPrinter::open_gate() {
  {
    std::lock_guard l(mutex_);
    gate_open_ = true;
  }
  // The wake byte makes run() rebuild its poll set with the connection descriptors. Without it, a
  // poll with no timeout would wait for the next accept.
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
}

void TcpPrinter::reset_after(std::size_t bytes) {
  std::lock_guard l(mutex_);
  reset_after_ = bytes;
}

std::size_t TcpPrinter::connections() {
  std::lock_guard l(mutex_);
  return accepted_;
}

// conns_ grows by push_back at accept, so finished jobs come out in accept order; unfinished ones
// are skipped.
std::vector<std::string> TcpPrinter::jobs() {
  std::lock_guard l(mutex_);
  std::vector<Conn*> done;
  for (auto& c : conns_)
    if (c.done) done.push_back(&c);
  std::vector<std::string> out;
  for (auto* c : done) out.push_back(c->data);
  return out;
}

bool TcpPrinter::wait_for_jobs(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  // The predicate is rechecked on every changed_ notification, which finish and each accept send.
  return changed_.wait_for(l, timeout, [&] {
    std::size_t done = 0;
    for (auto& c : conns_) done += c.done ? 1 : 0;
    return done >= n;
  });
}

bool TcpPrinter::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  // accepted_ counts every accept in any mode, including connections closed or reset at once.
  return changed_.wait_for(l, timeout, [&] { return accepted_ >= n; });
}

// Every caller holds mutex_. fd becomes -1 and done becomes true, so no later pass touches the
// closed descriptor.
void TcpPrinter::finish(Conn& c) {
  ::close(c.fd);
  c.fd = -1;
  c.done = true;
  changed_.notify_all();
}

// Due times start at the zero time_point, so a new connection is served on the first call. At time
// t, a read sets next_read to t+10 ms and a status byte sets next_status to t+1 ms, so the call
// returns t+1 ms. With no open connections it returns t+1 s.
std::chrono::steady_clock::time_point TcpPrinter::talk_slowly() {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  auto next = now + 1s;
  std::lock_guard l(mutex_);
  for (auto& c : conns_) {
    if (c.done) continue;
    if (now >= c.next_status) {
      (void)::send(c.fd, "\x12", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      c.next_status = now + 1ms;
    }
    if (now >= c.next_read) {
      char buf[1024];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.data.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        finish(c);
        continue;
      }
      c.next_read = now + 10ms;
    }
    next = std::min({next, c.next_status, c.next_read});
  }
  return next;
}

void TcpPrinter::run() {
  char buf[65536];
  const bool slow = mode_ == Mode::SlowTalker;
  auto next_talk = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    std::vector<pollfd> fds;
    bool gate;
    {
      std::lock_guard l(mutex_);
      if (stop_) return;
      gate = gate_open_;
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      // A slow talker reads on its own schedule, not when data comes.
      if (gate && !slow)
        for (auto& c : conns_)
          if (!c.done) fds.push_back({c.fd, POLLIN, 0});
    }
    // -1 waits for the wake pipe, an accept or data; SlowTalker instead wakes when talk_slowly
    // next has work.
    int timeout = -1;
    // The remaining time is rounded up to whole milliseconds and clamped at 0. With 0.4 ms left
    // this gives 1, and an overdue time gives 0, so poll does not wake before work is due.
    if (slow)
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(next_talk - std::chrono::steady_clock::now()).count()));
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      (void)!::read(wake_[0], drain, sizeof drain);
    }
    if (fds[1].revents != 0) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard l(mutex_);
        ++accepted_;
        switch (mode_) {
          // The status report goes out before anything is read, then the connection is recorded as
          // in Record.
          case Mode::TalkBack:
            (void)!::send(fd, status_report.data(), status_report.size(), MSG_NOSIGNAL);
            [[fallthrough]];
          case Mode::Record:
          case Mode::ResetMidJob:
          case Mode::CloseMidJob:
          case Mode::SlowTalker:
            // index is accepted_ after the increment, so the first connection has index 1.
            conns_.push_back({fd, accepted_, {}, false});
            break;
          case Mode::CloseAtOnce:
            ::close(fd);
            break;
          // Waits up to 5 s for the first data. SO_LINGER with a zero timeout then makes close
          // send a reset instead of a normal end.
          case Mode::Reset: {
            // Reset once the job has started to arrive.
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 5000);
            linger lg{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(fd);
            break;
          }
          case Mode::NeverRead:
            held_.push_back(fd);
            break;
        }
        changed_.notify_all();
      }
    }
    if (slow) next_talk = talk_slowly();
    const bool stops_mid_job = mode_ == Mode::ResetMidJob || mode_ == Mode::CloseMidJob;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // TalkBack reads 1 KiB at a time to keep its reads small.
      std::size_t want = mode_ == Mode::TalkBack ? 1024 : sizeof buf;
      if (stops_mid_job) {
        // No more than the bytes it takes before it stops.
        std::lock_guard l(mutex_);
        for (auto& c : conns_)
          if (c.fd == fds[i].fd && !c.done) want = std::min(want, reset_after_ - std::min(reset_after_, c.data.size()));
      }
      // With reset_after_ at 65536 and 60000 bytes already read, want is 5536. want can reach 0,
      // and a zero-length read returns 0, which would be taken as the end of the stream, so at
      // least one byte is always asked for.
      ssize_t n = ::read(fds[i].fd, buf, std::max<std::size_t>(want, 1));
      std::lock_guard l(mutex_);
      for (auto& c : conns_) {
        // Descriptor numbers can be reused after finish closes one, so only the unfinished Conn
        // with this fd is updated.
        if (c.fd != fds[i].fd || c.done) continue;
        if (n > 0) {
          const std::size_t before = c.data.size();
          c.data.append(buf, static_cast<std::size_t>(n));
          // Scanning starts at max(before, 1), so a query whose first byte ended the previous read
          // is still matched. With before = 5, the first pair checked is data[4] and data[5].
          if (mode_ == Mode::TalkBack)
            for (std::size_t k = std::max<std::size_t>(before, 1); k < c.data.size(); ++k)
              if (c.data[k - 1] == '\x10' && c.data[k] == '\x04') (void)!::send(c.fd, "\x12", 1, MSG_NOSIGNAL);
          if (stops_mid_job && c.data.size() >= reset_after_) {
            // No lingering: the kernel answers with RST. A plain close does
            // too while the rest of the job waits unread.
            if (mode_ == Mode::ResetMidJob) {
              linger lg{1, 0};
              ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            finish(c);
          }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          finish(c);
        }
      }
    }
  }
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  auto a = make_addr("127.0.0.1", 0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind");
  }
  port_ = bound_port(fd_);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

// A backlog of 8 lets a few connections queue before the test calls accept().
LoopbackListener::LoopbackListener() : fd_(listen_on("127.0.0.1", 0, 8)), port_(bound_port(fd_)) {}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

int LoopbackListener::accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

SilentListener::SilentListener(std::string address, std::uint16_t port) {
  // A backlog of 0 holds one connection that is never accepted; after it,
  // connection attempts are dropped unanswered.
  listen_fd_ = listen_on(address, port, 0);
  port_ = bound_port(listen_fd_);
  auto a = make_addr(address, port_);
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so connect returns at once instead of waiting on a queue that will not answer;
    // its result is not checked.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The fillers stay open until the destructor, which keeps the accept queue full.
    fillers_.push_back(fd);
  }
  // Give the kernel a moment to settle the first one into the queue.
  pollfd p{fillers_[0], POLLOUT, 0};
  ::poll(&p, 1, 2000);
}

SilentListener::~SilentListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

}  // namespace halvi::testing
