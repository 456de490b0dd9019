/*
 * Serves HTTP/1.1 on loopback for tests. An acceptor thread polls the listening socket and starts
 * one thread per connection. That thread parses requests with Content-Length or chunked bodies,
 * records them, and picks a reply: queued replies first, then the default. Each reply's mode
 * decides whether the server answers, waits or closes. mutex_ guards all shared state; cv_ signals
 * new requests, releases and stopping. The destructor sets stopping, shuts the sockets and joins
 * every thread.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace halvi::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Codes not listed get "Status" as their reason phrase.
const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE. The loop resends the
    // rest after partial sends.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Stored names are lowercased, so the match ignores case; with duplicate headers the first wins.
  std::string wanted = lower(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return std::nullopt;
}

HttpServer::HttpServer(Reply reply) : reply_(std::move(reply)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads it back.
  addr.sin_port = 0;
  // A deep backlog: a test may open hundreds of connections at once, and on a
  // busy machine a dropped SYN waits seconds for its retry, past the
  // client's own time limit.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting down each connection ends its recv. notify_all wakes handlers waiting in never,
    // hold or a delay. The acceptor notices stopping within its 100 ms poll.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  // Connection threads are swapped out only after the acceptor has joined, so no new thread can be
  // added afterwards.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::set_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

void HttpServer::queue_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(reply));
}

void HttpServer::release() {
  {
    std::lock_guard lock(mutex_);
    ++release_count_;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Each recorded request notifies cv_; the result is false when the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Called with mutex_ held. Queued replies are each used once, in order; after that every request
// gets a copy of reply_.
Reply HttpServer::next_reply() {
  if (!queued_.empty()) {
    Reply r = std::move(queued_.front());
    queued_.pop_front();
    return r;
  }
  return reply_;
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (rc <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // A connection accepted once stopping is set is closed instead of getting a thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  std::string buffer;
  auto stopping = [&] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  // Reads more into `buffer`; false at end of stream or when stopping.
  auto fill = [&]() -> bool {
    for (;;) {
      if (stopping()) return false;
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 100);
      if (rc < 0) return false;
      if (rc == 0) continue;
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // fill returns after a single recv, so callers scan the buffer again after every chunk.
      return true;
    }
  };
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), fd), connections_.end());
    ::close(fd);
  };

  // Several requests may come over one connection; bytes left in buffer after a body start the
  // next request.
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return finish();
    RecordedRequest req;
    std::string_view head(buffer.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, giving method "GET" and target "/a".
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.find(' ', sp1 + 1);
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        req.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      pos = e + 2;
    }
    buffer.erase(0, head_end + 4);

    // Sending 100 Continue before the body is read lets a client that waits for it send the body.
    if (auto expect = req.header("expect"); expect && lower(*expect) == "100-continue")
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");

    auto te = req.header("transfer-encoding");
    if (te && lower(*te).find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t e;
        while ((e = buffer.find("\r\n")) == std::string::npos)
          if (!fill()) return finish();
        std::size_t size = 0;
        std::string_view hex(buffer.data(), e);
        // from_chars stops at the first non-hex character, so "1a;x=y" gives a size of 26 and the
        // extension is ignored.
        std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
        buffer.erase(0, e + 2);
        if (size == 0) {
          // Trailers, up to the empty line.
          while ((e = buffer.find("\r\n")) == std::string::npos)
            if (!fill()) return finish();
          // Trailer lines are dropped one by one until the empty line, where e is 0.
          while (e != 0) {
            buffer.erase(0, e + 2);
            while ((e = buffer.find("\r\n")) == std::string::npos)
              if (!fill()) return finish();
          }
          buffer.erase(0, 2);
          break;
        }
        // The two extra bytes are the CRLF that ends each chunk's data.
        while (buffer.size() < size + 2)
          if (!fill()) return finish();
        req.body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
      }
    } else {
      std::size_t length = 0;
      // Without Content-Length the body is empty.
      if (auto cl = req.header("content-length")) std::from_chars(cl->data(), cl->data() + cl->size(), length);
      while (buffer.size() < length)
        if (!fill()) return finish();
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
    }

    Reply reply;
    std::uint64_t release_mark;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      reply = next_reply();
      // The snapshot makes hold wait for a release after this request was recorded; earlier
      // releases don't count.
      release_mark = release_count_;
    }
    cv_.notify_all();

    switch (reply.mode) {
      case Reply::Mode::close_at_once:
        // The connection closes with no response sent.
        return finish();
      case Reply::Mode::never: {
        std::unique_lock lock(mutex_);
        // No reply is ever sent; the connection stays open until the server stops.
        cv_.wait(lock, [&] { return stopping_; });
        lock.unlock();
        return finish();
      }
      case Reply::Mode::hold: {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || release_count_ != release_mark; });
        if (stopping_) {
          lock.unlock();
          return finish();
        }
        // After a release the reply is sent and the connection keeps serving.
        break;
      }
      case Reply::Mode::answer:
        if (reply.delay.count() > 0) {
          std::unique_lock lock(mutex_);
          // The wait returns true only when stopping began, which closes the connection without a
          // reply.
          if (cv_.wait_for(lock, reply.delay, [&] { return stopping_; })) {
            lock.unlock();
            return finish();
          }
        }
        break;
    }

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      if (lower(k) == "content-length") has_length = true;
      out += k + ": " + v + "\r\n";
    }
    // A Content-Length given in the reply, in any case, is sent as it is, even if it doesn't match
    // the body.
    if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n" + reply.body;
    if (!send_all(fd, out)) return finish();
  }
}

}  // namespace halvi::testing
