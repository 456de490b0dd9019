// The port-9100 scan of the local /24, on a loopback "network": the local
// address is given as 127.0.0.23 and printers listen on 127.0.0.x:9100.
#include <gtest/gtest.h>

#include "print_fixture.hpp"
#include "tcp_printer.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

class Scan : public PrintFixture {
 protected:
  // Never the machine's real interfaces: every scan here sees 127.0.0.23.
  void SetUp() override {
    print::set_local_address_source([] { return asio::ip::make_address_v4("127.0.0.23"); });
  }
  void TearDown() override { print::set_local_address_source(nullptr); }

  std::vector<std::string> stored() { return app->state->network_printers.copy(); }
};

}  // namespace

TEST_F(Scan, FindsThePrintersOfTheLocalNetworkInAddressOrder) {
  TcpPrinter fifty(TcpPrinter::Mode::Record, "127.0.0.50", 9100);
  TcpPrinter seven(TcpPrinter::Mode::Record, "127.0.0.7", 9100);
  auto answer = run_task(rt, print::hv_scan_network(app));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(dump_compact(*answer), R"([{"banner":"","ip":"127.0.0.7","port":9100,"status":"open"},)"
                                   R"({"banner":"","ip":"127.0.0.50","port":9100,"status":"open"}])");
  EXPECT_EQ(stored(), (std::vector<std::string>{"127.0.0.7", "127.0.0.50"}));
  // A probe connects and closes at once, sending nothing.
  ASSERT_TRUE(seven.wait_for_jobs(1));
  EXPECT_EQ(seven.jobs(), std::vector<std::string>{""});
}

TEST_F(Scan, OwnAddressCountsAndNothingOutsideHosts1To254) {
  TcpPrinter own(TcpPrinter::Mode::Record, "127.0.0.23", 9100);
  TcpPrinter broadcast(TcpPrinter::Mode::Record, "127.0.0.255", 9100);
  TcpPrinter other_net(TcpPrinter::Mode::Record, "127.0.1.50", 9100);
  TcpPrinter other_port(TcpPrinter::Mode::Record, "127.0.0.60", 0);
  auto results = run_task(rt, print::scan_network());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(print::json_ip_field(results[0]), "127.0.0.23");
  EXPECT_EQ(broadcast.connections(), 0u);
  EXPECT_EQ(other_net.connections(), 0u);
  EXPECT_EQ(other_port.connections(), 0u);
}

TEST_F(Scan, HostThatDoesNotAnswerInTimeIsLeftOut) {
  SilentListener silent("127.0.0.80", 9100);
  TcpPrinter open(TcpPrinter::Mode::Record, "127.0.0.81", 9100);
  auto permits = std::make_shared<AsyncSemaphore>(print::scan_parallel_probes);
  EXPECT_EQ(run_task(rt, print::probe_host(permits, asio::ip::make_address_v4("127.0.0.80"))), std::nullopt);
  EXPECT_EQ(run_task(rt, print::probe_host(permits, asio::ip::make_address_v4("127.0.0.81"))),
            asio::ip::make_address_v4("127.0.0.81"));
  auto results = run_task(rt, print::scan_network());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(print::json_ip_field(results[0]), "127.0.0.81");
  // Every permit was given back.
  std::vector<AsyncSemaphore::Permit> held;
  for (std::size_t i = 0; i < print::scan_parallel_probes; ++i) held.push_back(permits->try_acquire());
  for (auto& p : held) EXPECT_TRUE(p);
  EXPECT_FALSE(permits->try_acquire());
}

TEST_F(Scan, NoLocalAddressEmptiesTheStoredList) {
  *app->state->network_printers.lock() = {"127.0.0.9"};
  print::set_local_address_source([] { return std::optional<asio::ip::address_v4>(); });
  auto answer = run_task(rt, print::hv_scan_network(app));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(dump_compact(*answer), "[]");
  EXPECT_TRUE(stored().empty());
}

TEST(ScanResults, IpFieldOnlyFromAnObjectWithAStringIp) {
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {Json{{"ip", 5}}, std::nullopt},        {Json{{"host", "10.0.0.1"}}, std::nullopt},
      {Json("10.0.0.1"), std::nullopt},       {Json::array({"10.0.0.1"}), std::nullopt},
      {Json{{"ip", "10.0.0.1"}}, "10.0.0.1"}, {print::scan_result("192.168.1.50"), "192.168.1.50"},
  };
  for (auto& [value, ip] : cases) EXPECT_EQ(print::json_ip_field(value), ip) << value.dump();
}
