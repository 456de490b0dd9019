// The port-9100 scan of the local /24, on a loopback "network" of the test's
// own: the local address is given as host 23 of it and printers listen on
// its other hosts, port 9100.
#include <gtest/gtest.h>

#include "ports.hpp"
#include "print_fixture.hpp"
#include "tcp_printer.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// Replaces the local address source with host 23 of a loopback network owned by the test. TearDown
// passes nullptr to drop the replacement.
class Scan : public PrintFixture {
 protected:
  // Never the machine's real interfaces: every scan here sees host 23 of
  // the test's own loopback network.
  void SetUp() override {
    print::set_local_address_source([own = asio::ip::make_address_v4(at(23))] { return own; });
  }
  void TearDown() override { print::set_local_address_source(nullptr); }

  std::vector<std::string> stored() { return app->state->print.network_printers.copy(); }
  // For example, at(23) is `net` followed by "23".
  std::string at(int host) const { return net + std::to_string(host); }

  const std::string net = own_loopback_network();
};

}  // namespace

// The printers start in the order 50, then 7. The answer and the stored list still come out in
// address order. Each entry carries an empty banner, the ip, port 9100 and status "open".
TEST_F(Scan, FindsThePrintersOfTheLocalNetworkInAddressOrder) {
  TcpPrinter fifty(TcpPrinter::Mode::Record, at(50), 9100);
  TcpPrinter seven(TcpPrinter::Mode::Record, at(7), 9100);
  auto answer = run_task(rt, print::hv_scan_network(app));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(dump_compact(*answer), R"([{"banner":"","ip":")" + at(7) + R"(","port":9100,"status":"open"},)" +
                                       R"({"banner":"","ip":")" + at(50) + R"(","port":9100,"status":"open"}])");
  EXPECT_EQ(stored(), (std::vector<std::string>{at(7), at(50)}));
  // A probe connects and closes at once, sending nothing.
  ASSERT_TRUE(seven.wait_for_jobs(1));
  EXPECT_EQ(seven.jobs(), std::vector<std::string>{""});
}

// The own address (host 23) is probed and found. Host 255, a host on another loopback network and
// a listener on another port are never contacted.
TEST_F(Scan, OwnAddressCountsAndNothingOutsideHosts1To254) {
  const std::string other = own_loopback_network();
  TcpPrinter own(TcpPrinter::Mode::Record, at(23), 9100);
  TcpPrinter broadcast(TcpPrinter::Mode::Record, at(255), 9100);
  TcpPrinter other_net(TcpPrinter::Mode::Record, other + "50", 9100);
  TcpPrinter other_port(TcpPrinter::Mode::Record, at(60), 0);
  auto results = run_task(rt, print::scan_network());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(print::json_ip_field(results[0]), at(23));
  EXPECT_EQ(broadcast.connections(), 0u);
  EXPECT_EQ(other_net.connections(), 0u);
  EXPECT_EQ(other_port.connections(), 0u);
}

// A listener that doesn't answer in time gives no address, and an open one gives its address back.
// After the probes and a full scan, all `scan_parallel_probes` permits can be taken again and no
// more, so none was kept.
TEST_F(Scan, HostThatDoesNotAnswerInTimeIsLeftOut) {
  SilentListener silent(at(80), 9100);
  TcpPrinter open(TcpPrinter::Mode::Record, at(81), 9100);
  auto permits = std::make_shared<AsyncSemaphore>(print::scan_parallel_probes);
  EXPECT_EQ(run_task(rt, print::probe_host(permits, asio::ip::make_address_v4(at(80)))), std::nullopt);
  EXPECT_EQ(run_task(rt, print::probe_host(permits, asio::ip::make_address_v4(at(81)))),
            asio::ip::make_address_v4(at(81)));
  auto results = run_task(rt, print::scan_network());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(print::json_ip_field(results[0]), at(81));
  // Every permit was given back.
  std::vector<AsyncSemaphore::Permit> held;
  for (std::size_t i = 0; i < print::scan_parallel_probes; ++i) held.push_back(permits->try_acquire());
  for (auto& p : held) EXPECT_TRUE(p);
  EXPECT_FALSE(permits->try_acquire());
}

// With no local address the scan answers an empty list and clears the stored one, including the
// host 9 entry set here.
TEST_F(Scan, NoLocalAddressEmptiesTheStoredList) {
  *app->state->print.network_printers.lock() = {at(9)};
  print::set_local_address_source([] { return std::optional<asio::ip::address_v4>(); });
  auto answer = run_task(rt, print::hv_scan_network(app));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(dump_compact(*answer), "[]");
  EXPECT_TRUE(stored().empty());
}

// An ip is taken only from an object whose "ip" member is a string. A number ip, a different key,
// a bare string or an array give none. `scan_result` builds an object that qualifies.
TEST(ScanResults, IpFieldOnlyFromAnObjectWithAStringIp) {
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {Json{{"ip", 5}}, std::nullopt},        {Json{{"host", "10.0.0.1"}}, std::nullopt},
      {Json("10.0.0.1"), std::nullopt},       {Json::array({"10.0.0.1"}), std::nullopt},
      {Json{{"ip", "10.0.0.1"}}, "10.0.0.1"}, {print::scan_result("192.168.1.50"), "192.168.1.50"},
  };
  for (auto& [value, ip] : cases) EXPECT_EQ(print::json_ip_field(value), ip) << value.dump();
}
