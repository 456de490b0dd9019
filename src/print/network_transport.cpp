// Raw TCP printing: name resolution under the connect deadline, the
// connection, the write, and the wait until the printer has taken the job.

// First, for the workaround it holds.
#include "network_asio.hpp"

#include "network_transport.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "name_lookup.hpp"
#include "print_timing.hpp"

namespace halvi::print {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// How often a printer that has closed its side is asked whether it has
// acknowledged the rest of the job.
constexpr std::chrono::milliseconds drain_poll{10};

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

// Errors that mean the printer ended the connection (a reset, or a close
// that the kernel answered with one).
bool printer_hung_up(const asio::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::error::connection_aborted;
}

// Bytes sent (the end of the stream included) that the printer's TCP has not
// acknowledged yet, into `queued`; the error when the kernel cannot tell.
asio::error_code unacknowledged(tcp::socket& socket, int& queued) {
  queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return asio::error_code(errno, asio::system_category());
  return {};
}

// The error the connection holds, a reset that arrived after the printer's
// end of stream for one.
asio::error_code pending_error(tcp::socket& socket) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return asio::error_code(err, asio::system_category());
}

std::string cut_off_text(const std::string& address) {
  return "Printer " + address + " closed the connection before the whole job arrived";
}

Status sending_failed(const std::string& address, const asio::error_code& ec) {
  if (printer_hung_up(ec)) return fail(cut_off_text(address));
  return fail("Sending to " + address + " failed: " + ec.message());
}

}  // namespace

// GCC 12 at -O2 may see through Asio's coroutine-frame operator new to the
// aligned_alloc inside it and warn, at the end of this coroutine, that the
// frame's operator delete does not match; the two are a pair (the delete
// ends in free). Remove the fence once the build no longer uses GCC 12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Status> send_network_attempt(std::string host, std::uint16_t port, Bytes bytes) {
  if (host.empty()) co_return fail("Printer IP address is missing");
  const std::string address = host + ":" + std::to_string(port);
  auto ex = co_await asio::this_coro::executor;
  const auto durations = timing();
  const auto connect_deadline = std::chrono::steady_clock::now() + durations.connect;

  std::vector<tcp::endpoint> endpoints;
  if (auto literal = literal_address(host)) {
    endpoints.emplace_back(*literal, port);
  } else {
    auto resolved = co_await resolve_until(host, port, connect_deadline);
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

  const std::string too_slow = "Printer " + address + " stopped responding";

  // Writes go out with MSG_NOSIGNAL: a printer that hangs up gives an error,
  // not SIGPIPE.
  timer.expires_after(durations.write);
  auto written = co_await (asio::async_write(socket, asio::buffer(bytes), use_tuple) || timer.async_wait(use_tuple));
  if (written.index() != 0) co_return fail(too_slow);
  auto [write_ec, count] = std::get<0>(written);
  (void)count;
  if (write_ec) co_return sending_failed(address, write_ec);
  asio::error_code shutdown_ec;
  socket.shutdown(tcp::socket::shutdown_send, shutdown_ec);
  if (shutdown_ec) co_return sending_failed(address, shutdown_ec);

  // Written is not printed: the bytes may still wait in this computer's
  // buffers, and a printer that resets drops what it has not read. The job
  // is the printer's once its TCP has acknowledged every byte and the end of
  // the stream, and the printer then closes its side without a reset, or
  // holds the connection open until the write time is up. What it says
  // meanwhile is read and dropped: a printer that has said something and is
  // then closed on would get a reset, and could drop the end of the job.
  std::array<char, 1024> discarded;
  bool printer_closed = false;
  int queued = 0;
  asio::steady_timer poll(ex);
  for (;;) {
    if (printer_closed) {
      if (auto ec = unacknowledged(socket, queued)) co_return sending_failed(address, ec);
      if (queued == 0) break;
      // Its side is closed and the rest still on the way: a printer that
      // still reads takes it, one that has gone answers with a reset.
      poll.expires_after(drain_poll);
      auto waited = co_await (poll.async_wait(use_tuple) || timer.async_wait(use_tuple));
      if (auto ec = pending_error(socket)) co_return sending_failed(address, ec);
      if (waited.index() != 0) co_return fail(cut_off_text(address));
      continue;
    }
    auto read = co_await (socket.async_read_some(asio::buffer(discarded), use_tuple) || timer.async_wait(use_tuple));
    if (read.index() != 0) {
      // The write time is up with the printer still connected.
      if (auto ec = pending_error(socket)) co_return sending_failed(address, ec);
      if (auto ec = unacknowledged(socket, queued)) co_return sending_failed(address, ec);
      if (queued != 0) co_return fail(too_slow);
      break;
    }
    auto [read_ec, n] = std::get<0>(read);
    (void)n;
    if (read_ec == asio::error::eof) {
      printer_closed = true;
    } else if (read_ec) {
      co_return sending_failed(address, read_ec);
    }
  }
  asio::error_code ignored;
  socket.close(ignored);
  co_return ok();
}
#pragma GCC diagnostic pop

}  // namespace halvi::print
