// Each lookup runs getaddrinfo on a detached thread and rings an eventfd when
// it has an answer; the waiting job watches the eventfd and its deadline. The
// thread touches nothing of the runtime, so it may outlive the job, and the
// runtime too.

// First, for the workaround it holds.
#include "network_asio.hpp"

#include "name_lookup.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace halvi::print {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  Resolved out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    out.error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
    return out;
  }
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.endpoints.emplace_back(asio::ip::address_v4(b), port);
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.endpoints.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// What the lookup thread hands over; the lock orders its writing before the
// job's reading.
struct Answer {
  std::mutex mutex;
  Resolved resolved;
};

void look_up(std::shared_ptr<Answer> answer, std::string host, std::uint16_t port, int ring) {
  Resolved resolved = resolve_blocking(host, port);
  {
    std::lock_guard lock(answer->mutex);
    answer->resolved = std::move(resolved);
  }
  const std::uint64_t one = 1;
  (void)!::write(ring, &one, sizeof one);
  ::close(ring);
}

Resolved failed(std::string text) { return Resolved{{}, std::move(text)}; }

}  // namespace

Task<std::optional<Resolved>> resolve_until(std::string host, std::uint16_t port,
                                            std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // The job watches one descriptor of the eventfd, the thread writes to and
  // closes the other: whichever ends first, neither end is closed under the
  // other's feet.
  const int watched = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watched < 0) co_return failed(std::strerror(errno));
  asio::posix::stream_descriptor ready(ex, watched);
  const int ring = ::fcntl(watched, F_DUPFD_CLOEXEC, 0);
  if (ring < 0) co_return failed(std::strerror(errno));
  auto answer = std::make_shared<Answer>();
  try {
    std::thread(look_up, answer, host, port, ring).detach();
  } catch (const std::system_error& e) {
    ::close(ring);
    co_return failed(e.code().message());
  }
  asio::steady_timer timer(ex, deadline);
  auto outcome =
      co_await (ready.async_wait(asio::posix::descriptor_base::wait_read, use_tuple) || timer.async_wait(use_tuple));
  if (outcome.index() != 0) co_return std::nullopt;
  if (auto [ec] = std::get<0>(outcome); ec) co_return failed(ec.message());
  std::lock_guard lock(answer->mutex);
  co_return std::move(answer->resolved);
}

}  // namespace halvi::print
