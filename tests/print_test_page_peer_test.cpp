// The test print command: choosing the printer from kind and target, the
// page's three lines, and the dispatch's outcome as the answer.
#include <gtest/gtest.h>

#include "escpos.hpp"
#include "fake_tools.hpp"
#include "ports.hpp"
#include "print_fixture.hpp"
#include "tcp_printer.hpp"
#include "unicode.hpp"
#include "version.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// An error becomes "error <text>" and a success becomes its lock key, so one expected string
// covers both outcomes.
std::string describe(const Result<PrintTarget>& r) {
  if (!r.ok()) return "error " + r.error();
  return r->lock_key();
}

// Builds the expected page bytes through escpos::test_page, with the printer line carrying the
// target text the caller passes.
std::string page_for(std::string_view printer_line) {
  std::vector<std::string> lines = {"Printer : " + std::string(printer_line), "Computer : aaaaaaaaaaaa",
                                    "App : Halvi desktop " + halvi::testing::app_version};
  auto b = escpos::test_page(lines);
  return std::string(b.begin(), b.end());
}

using TestPrint = PrintFixture;

}  // namespace

// Only the exact kind "network" means a network printer; any other kind, such as "NETWORK" or
// "lan", names a system printer with the target trimmed. A network target is split at its last
// colon. The port may have one leading "+" and leading zeros and must be in 0–65535. A target with
// no colon gets 9100, and an empty host passes at this stage.
TEST(TestPrintTarget, KindAndTargetChooseThePrinter) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"network", " 192.168.1.50 ", "net:192.168.1.50:9100"},
      {"network", "192.168.1.50:9101", "net:192.168.1.50:9101"},
      {"network", "192.168.1.50:+9101", "net:192.168.1.50:9101"},
      {"network", "192.168.1.50:0", "net:192.168.1.50:0"},
      {"network", "192.168.1.50:009100", "net:192.168.1.50:9100"},
      {"network", "fe80::1", "net:fe80::1"},  // host "fe80:", port 1
      {"network", "[fe80::1]:9100", "net:[fe80::1]:9100"},
      {"network", "", "net::9100"},
      {"network", ":9100", "net::9100"},
      {"network", "192.168.1.50:", "error Port must be a number"},
      {"network", "192.168.1.50:abc", "error Port must be a number"},
      {"network", "192.168.1.50:-1", "error Port must be a number"},
      {"network", "192.168.1.50:65536", "error Port must be a number"},
      {"network", "192.168.1.50:+", "error Port must be a number"},
      {"network", "192.168.1.50:++1", "error Port must be a number"},
      {"network", "192.168.1.50: 1", "error Port must be a number"},
      {"NETWORK", "192.168.1.50", "sys:192.168.1.50"},
      {"lan", " 192.168.1.50:9100 ", "sys:192.168.1.50:9100"},
      {"system", "", "sys:"},
      {"system", "  Kitchen\t", "sys:Kitchen"},
  };
  for (auto& [kind, target, expected] : cases)
    EXPECT_EQ(describe(print::test_print_target(kind, target)), expected) << kind << " '" << target << "'";
  // Splitting at the last colon turns "fe80::1" into host "fe80:" and port 1.
  auto fe80 = print::test_print_target("network", "fe80::1");
  auto& n = std::get<PrintTarget::Network>(fe80->where);
  EXPECT_EQ(n.host, "fe80:");
  EXPECT_EQ(n.port, 1);
}

TEST_F(TestPrint, PrintsThePageWithTheTargetAsTyped) {
  TcpPrinter printer;
  const std::string port = std::to_string(printer.port());
  // Both spellings, with blanks or with "+", reach the same listener.
  const std::string typed[] = {"  127.0.0.1:" + port + " ", "127.0.0.1:+" + port};
  for (std::size_t i = 0; i < std::size(typed); ++i) {
    auto answer = run_task(rt, print::hv_test_print(app, "network", typed[i]));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, Json("Test page sent"));
    ASSERT_TRUE(printer.wait_for_jobs(i + 1));
    // The page's printer line keeps the trimmed text as typed, "+" included, not the normalized
    // address.
    EXPECT_EQ(printer.jobs()[i], page_for(unicode::trim(typed[i])));
  }
  // The last result is stored under the normalized key, without the "+".
  auto r = last_result("net:127.0.0.1:" + port);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
}

TEST_F(TestPrint, PortNineThousandOneHundredWhenNoneIsTyped) {
  const std::string address = own_loopback_network() + "90";
  // The listener is bound at port 9100, so the job arrives only if the missing port defaults to
  // 9100.
  TcpPrinter printer(TcpPrinter::Mode::Record, address, 9100);
  auto answer = run_task(rt, print::hv_test_print(app, "network", address));
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(printer.wait_for_jobs(1));
  EXPECT_EQ(printer.jobs()[0], page_for(address));
}

// A bad port fails while the target is parsed. An empty host passes parsing and fails in the
// dispatch. Port 0 is refused by the connection, and "NETWORK" looks up a system printer.
TEST_F(TestPrint, FailuresComeBackAsTheCommandsError) {
  FakeTools no_cups(FakeTools::Path::Only);
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"network", "127.0.0.1:65536"}, "Port must be a number"},
      {{"network", ""}, "Printer IP address is missing"},
      {{"network", ":9100"}, "Printer IP address is missing"},
      {{"network", "127.0.0.1:0"}, "Could not connect to 127.0.0.1:0: Connection refused"},
      {{"NETWORK", "127.0.0.1"}, "Printer \"127.0.0.1\" is not installed on this computer"},
      {{"system", ""}, "No default printer is set on this computer"},
  };
  for (auto& [args, error] : cases) {
    auto answer = run_task(rt, print::hv_test_print(app, args.first, args.second));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), error);
  }
  // Everything but the bad port reached the dispatch: a retry each and a last result.
  EXPECT_EQ(retry_lines(), 5u);
  EXPECT_FALSE(last_result("net:127.0.0.1:0")->ok);
  EXPECT_FALSE(last_result("sys:")->ok);
  auto results = app->state->companion.results.lock();
  // The port-65536 case never reached the dispatch, so no stored result key mentions it.
  for (auto& [key, result] : *results) EXPECT_EQ(key.find("65536"), std::string::npos);
}
