// The network scan: the computer's IPv4 address (from the route to a public
// address, or a test's source), the parallel probes of the /24 and the
// stored list of what answered.

// First, for the workaround it holds.
#include "network_asio.hpp"

#include "scan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "sync.hpp"

namespace halvi::print {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

Locked<LocalAddressSource> local_source;

// Any routable address outside the local network: the UDP socket connected
// to it only picks the route, no packet is sent.
constexpr const char* route_probe_address = "8.8.8.8";
constexpr std::uint16_t route_probe_port = 80;

std::optional<asio::ip::address_v4> local_ipv4() {
  LocalAddressSource source = local_source.copy();
  return source ? source() : learn_local_ipv4();
}

using ProbeChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<std::uint32_t>)>;

}  // namespace

// The UDP socket is bound to any address and port 0, then connected; connecting a datagram socket
// only fixes its default peer, so the kernel chooses the outgoing route and local address, which
// getsockname then reads. If any step fails (for example, no route), the result stays empty, and
// the descriptor is closed on every path after socket succeeds.
std::optional<asio::ip::address_v4> learn_local_ipv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<asio::ip::address_v4> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(route_probe_port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::inet_pton(AF_INET, route_probe_address, &remote.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
      out = asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
  }
  ::close(fd);
  return out;
}

void set_local_address_source(LocalAddressSource source) { *local_source.lock() = std::move(source); }

Json scan_result(std::string_view ip) {
  return Json{{"banner", ""}, {"ip", std::string(ip)}, {"port", scan_port}, {"status", "open"}};
}

std::optional<std::string> json_ip_field(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("ip");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The timer starts only after the permit is granted, so time spent waiting behind the other 63
// probes does not count against the 700 ms.
Task<std::optional<asio::ip::address_v4>> probe_host(std::shared_ptr<AsyncSemaphore> permits,
                                                     asio::ip::address_v4 address) {
  auto permit = co_await permits->acquire();
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, scan_connect_time);
  // The || form completes when the first of the two operations finishes and cancels the other. The
  // variant's index 0 means the connect finished first and 1 means the timer fired first.
  auto outcome =
      co_await (socket.async_connect(tcp::endpoint(address, scan_port), use_tuple) || timer.async_wait(use_tuple));
  asio::error_code ignored;
  // The socket is closed in every case, because a probe only needs to learn whether the port
  // accepted.
  socket.close(ignored);
  if (outcome.index() != 0) co_return std::nullopt;
  auto [ec] = std::get<0>(outcome);
  if (ec) co_return std::nullopt;
  co_return address;
}

Task<Json> scan_network() {
  auto local = local_ipv4();
  if (!local) co_return Json::array();
  // Host numbers 1 to 254 leave out .0 and .255 of the /24.
  constexpr std::uint32_t hosts = 254;
  auto ex = co_await asio::this_coro::executor;
  auto permits = std::make_shared<AsyncSemaphore>(scan_parallel_probes);
  // The capacity equals the number of probes, so each completion's try_send finds room even before
  // the loop below starts receiving.
  auto found_channel = std::make_shared<ProbeChannel>(ex, hosts);
  const std::uint32_t network = local->to_uint() & 0xFFFFFF00u;
  for (std::uint32_t h = 1; h <= hosts; ++h) {
    // A probe that throws or finds nothing still sends an empty value, so the loop below receives
    // exactly one message per host and can count to 254.
    asio::co_spawn(asio::make_strand(ex), probe_host(permits, asio::ip::address_v4(network | h)),
                   [found_channel](std::exception_ptr e, std::optional<asio::ip::address_v4> found) {
                     std::optional<std::uint32_t> value;
                     if (!e && found) value = found->to_uint();
                     found_channel->try_send(asio::error_code(), value);
                   });
  }
  std::vector<std::uint32_t> found;
  for (std::uint32_t i = 0; i < hosts; ++i) {
    auto [ec, value] = co_await found_channel->async_receive(use_tuple);
    if (ec) break;
    if (value) found.push_back(*value);
  }
  std::sort(found.begin(), found.end());
  Json results = Json::array();
  for (auto a : found) results.push_back(scan_result(asio::ip::address_v4(a).to_string()));
  co_return results;
}

Task<Json> scan_and_remember(PrintHandle host) {
  Json results = co_await scan_network();
  NetworkPrinterList ips;
  for (const auto& r : results)
    if (auto ip = json_ip_field(r)) ips.push_back(std::move(*ip));
  {
    auto list = host->print_parts().state.network_printers.lock();
    *list = std::move(ips);
  }
  co_return results;
}

Task<Result<Json>> hv_scan_network(PrintHandle host) { co_return co_await scan_and_remember(std::move(host)); }

}  // namespace halvi::print
