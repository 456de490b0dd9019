// Raw TCP printing: name resolution on the lookup pool under the connect
// deadline, the connection, the write and the wait for the printer's close.

// First, for the workaround it holds.
#include "print_asio.hpp"

#include "network_transport.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "print_timing.hpp"

namespace halvi::print {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  std::string error;  // the resolver's text when it failed
};

using ResolveChannel = asio::experimental::concurrent_channel<void(asio::error_code, Resolved)>;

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

// A literal address ("192.168.1.50", "::1", "[fe80::1%eth0]") needs no
// resolver.
std::optional<asio::ip::address> literal_address(std::string_view host) {
  asio::error_code ec;
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    auto v6 = asio::ip::make_address_v6(text.substr(1, text.size() - 2), ec);
    if (!ec) return asio::ip::address(v6);
    return std::nullopt;
  }
  auto a = asio::ip::make_address(text, ec);
  if (!ec) return a;
  return std::nullopt;
}

// Resolution runs on `pool`; when the deadline passes first the
// coroutine goes on and the lookup's late answer is dropped.
Task<std::optional<Resolved>> resolve_until(asio::thread_pool* pool, std::string host, std::uint16_t port,
                                            std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ResolveChannel>(ex, 1);
  asio::post(*pool, [channel, host, port] { channel->try_send(asio::error_code(), resolve_blocking(host, port)); });
  asio::steady_timer timer(ex, deadline);
  auto outcome = co_await (channel->async_receive(use_tuple) || timer.async_wait(use_tuple));
  if (outcome.index() != 0) co_return std::nullopt;
  auto [ec, resolved] = std::get<0>(std::move(outcome));
  if (ec) co_return std::nullopt;
  co_return std::move(resolved);
}

}  // namespace

Task<Status> send_network_attempt(asio::thread_pool* pool, std::string host, std::uint16_t port, Bytes bytes) {
  if (host.empty()) co_return fail("Printer IP address is missing");
  const std::string address = host + ":" + std::to_string(port);
  auto ex = co_await asio::this_coro::executor;
  const auto durations = timing();
  const auto connect_deadline = std::chrono::steady_clock::now() + durations.connect;

  std::vector<tcp::endpoint> endpoints;
  if (auto literal = literal_address(host)) {
    endpoints.emplace_back(*literal, port);
  } else {
    auto resolved = co_await resolve_until(pool, host, port, connect_deadline);
    if (!resolved) co_return fail("No answer from " + address);
    if (!resolved->error.empty()) co_return fail("Could not connect to " + address + ": " + resolved->error);
    endpoints = std::move(resolved->endpoints);
  }
  if (endpoints.empty()) co_return fail("Could not connect to " + address + ": could not resolve to any address");

  tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  asio::error_code last_error;
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    asio::error_code ignored;
    socket.close(ignored);
    timer.expires_at(connect_deadline);
    auto outcome = co_await (socket.async_connect(endpoint, use_tuple) || timer.async_wait(use_tuple));
    if (outcome.index() != 0) co_return fail("No answer from " + address);
    auto [ec] = std::get<0>(outcome);
    if (!ec) {
      connected = true;
      break;
    }
    last_error = ec;
  }
  if (!connected) co_return fail("Could not connect to " + address + ": " + last_error.message());

  // Writes go out with MSG_NOSIGNAL: a printer that hangs up gives an error,
  // not SIGPIPE.
  timer.expires_after(durations.write);
  auto written = co_await (asio::async_write(socket, asio::buffer(bytes), use_tuple) || timer.async_wait(use_tuple));
  if (written.index() != 0) co_return fail("Printer " + address + " stopped responding");
  auto [write_ec, count] = std::get<0>(written);
  (void)count;
  if (write_ec) co_return fail("Sending to " + address + " failed: " + write_ec.message());
  asio::error_code shutdown_ec;
  socket.shutdown(tcp::socket::shutdown_send, shutdown_ec);
  if (shutdown_ec) co_return fail("Sending to " + address + " failed: " + shutdown_ec.message());
  // A printer that has said anything (a status report on connect, the answer
  // to a status query in the job) would get a reset on close, and the kernel
  // would drop whatever of the job it still holds. So the job is only done
  // when the printer closes its side; one that never does is closed once the
  // write time is up, as before.
  std::array<char, 1024> discarded;
  for (;;) {
    auto read = co_await (socket.async_read_some(asio::buffer(discarded), use_tuple) || timer.async_wait(use_tuple));
    if (read.index() != 0) break;
    auto [read_ec, n] = std::get<0>(read);
    (void)n;
    if (read_ec) break;  // end of the printer's side, or it hung up
  }
  asio::error_code ignored;
  socket.close(ignored);
  co_return ok();
}

}  // namespace halvi::print
