/*
 * Implements TcpGate with one background thread. The thread polls the listening socket, a wake
 * pipe and both ends of each connection, and acts on the mode that close_all, hold_all and
 * forward_to set. Those setters change mode_ and target_ under mutex_, then write a byte to the
 * pipe so the thread rebuilds its poll set. When the thread sees a mode change, it closes every
 * held or relayed connection. Each accept is timestamped in accepted_, whatever the mode.
 */
#include "tcp_gate.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace halvi::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Returns -1 on any failure; run() treats that as a missing target and closes the client.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves what is readable on `from` to `to`; false when `from` has ended.
bool relay(int from, int to) {
  char buf[16384];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. The loop resends
    // until the whole chunk is out, since send may take only part of it.
    ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

TcpGate::TcpGate() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  // Port 0 lets the kernel pick a free port; getsockname below reads which one it chose.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("TcpGate: cannot listen on 127.0.0.1");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Non-blocking, so run() can drain the pipe until read returns nothing without stalling.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("TcpGate: pipe");
  thread_ = std::thread([this] { run(); });
}

TcpGate::~TcpGate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  for (auto& p : pipes_) drop(p);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpGate::close_all() { set(Mode::Close, 0); }
void TcpGate::hold_all() { set(Mode::Hold, 0); }
void TcpGate::forward_to(std::uint16_t port) { set(Mode::Forward, port); }

void TcpGate::set(Mode mode, std::uint16_t target) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    target_ = target;
  }
  (void)!::write(wake_[1], "m", 1);
}

std::vector<std::chrono::steady_clock::time_point> TcpGate::accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

void TcpGate::drop(Pipe& p) {
  if (p.a >= 0) ::close(p.a);
  if (p.b >= 0) ::close(p.b);
  p.a = p.b = -1;
}

void TcpGate::run() {
  // Starts at Close to match the initial mode_, so the first pass drops nothing.
  Mode seen = Mode::Close;
  for (;;) {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      if (mode_ != seen) {
        // A new state of the server: what it held so far goes away.
        for (auto& p : pipes_) drop(p);
        pipes_.clear();
        seen = mode_;
      }
      for (auto& p : pipes_) {
        fds.push_back({p.a, POLLIN, 0});
        // A held pipe has b = -1, and poll skips negative descriptors. The entry only keeps the
        // two-per-pipe layout that the indexing below relies on.
        fds.push_back({p.b, static_cast<short>(p.b >= 0 ? POLLIN : 0), 0});
      }
    }
    // With the 1 s timeout, the loop still rechecks stop_ and the mode even if no wake byte
    // arrives.
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      // Restarts so the next pass sees the new mode or stop_ before handling any other event.
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < pipes_.size(); ++i) {
      Pipe& p = pipes_[i];
      // pipes_ is changed only by this thread, so index i still matches the pollfds built for it:
      // entry 2+2i is the client and 3+2i the forwarded side.
      const pollfd& fa = fds[2 + 2 * i];
      const pollfd& fb = fds[3 + 2 * i];
      bool alive = true;
      if (fa.revents & (POLLIN | POLLHUP | POLLERR)) {
        // Held connections are only watched for their end.
        if (p.b >= 0)
          alive = relay(p.a, p.b);
        else {
          char buf[4096];
          alive = ::read(p.a, buf, sizeof buf) > 0;
        }
      }
      if (alive && p.b >= 0 && (fb.revents & (POLLIN | POLLHUP | POLLERR))) alive = relay(p.b, p.a);
      if (!alive) drop(p);
    }
    // drop set a to -1, which marks entries for removal only after the loop, so indices stayed
    // valid during it.
    std::erase_if(pipes_, [](const Pipe& p) { return p.a < 0; });
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Recorded before the mode is applied, so a connection that is closed at once still counts.
      accepted_.push_back(std::chrono::steady_clock::now());
      if (mode_ == Mode::Close) {
        ::close(fd);
      } else if (mode_ == Mode::Hold) {
        pipes_.push_back({fd, -1});
      } else {
        // If the connect to the target fails, the client is closed at once, just as in Close mode.
        int b = connect_to(target_);
        if (b < 0)
          ::close(fd);
        else
          pipes_.push_back({fd, b});
      }
    }
  }
}

}  // namespace halvi::testing
