// System printers through a private CUPS scheduler whose raw queues deliver
// to TCP printers on loopback.
#include <gtest/gtest.h>

#include <numeric>

#include "cups_server.hpp"
#include "print_fixture.hpp"
#include "tcp_printer.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// One byte of each value 0..255, so a job that survives lp and the raw queue unchanged proves no
// byte was translated or dropped.
print::Bytes all_byte_values() {
  print::Bytes b(256);
  std::iota(b.begin(), b.end(), 0);
  return b;
}

// Skipped where CUPS is missing; each test gets its own scheduler with raw queues Kitchen and Bar
// forwarding to two loopback printers, Bar as the default. The printers are built first since each
// queue needs its port.
class Cups : public PrintFixture {
 protected:
  void SetUp() override {
    if (!cups_available()) GTEST_SKIP() << "CUPS is not installed (scripts/setup.sh)";
    cups = std::make_unique<CupsServer>();
    kitchen = std::make_unique<TcpPrinter>();
    bar = std::make_unique<TcpPrinter>();
    cups->add_raw_queue("Kitchen", kitchen->port());
    cups->add_raw_queue("Bar", bar->port());
    cups->set_default("Bar");
  }

  std::unique_ptr<CupsServer> cups;
  std::unique_ptr<TcpPrinter> kitchen, bar;
};

}  // namespace

// `listed()` gives the parsed queues; `hv_list_printers` gives the JSON shown to pages, whose keys
// come in a fixed order and whose display name repeats the queue name.
TEST_F(Cups, ListsTheQueuesWithTheDefaultMarked) {
  auto list = listed();
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, bool> found;
  for (auto& p : list) found[p.name] = p.is_default;
  EXPECT_EQ(found, (std::map<std::string, bool>{{"Bar", true}, {"Kitchen", false}}));

  auto answer = run_task(rt, print::hv_list_printers(app));
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(answer->size(), 2u);
  for (const auto& p : *answer) {
    std::vector<std::string> keys;
    for (auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "displayName", "description", "status", "isDefault", "kind"}));
    EXPECT_EQ(p["name"], p["displayName"]);
  }
}

// The requested name goes to lp as written, so "kITCHEN" and " Kitchen " still print on Kitchen;
// the result key is `sys:` plus the lowercased name, spaces kept. Blank names print on the default
// Bar and record under `sys:` as "Default printer".
TEST_F(Cups, JobsArriveByteForByteOnTheChosenQueue) {
  struct Case {
    std::string requested;
    TcpPrinter* printer;
    std::string result_key;
    std::string result_name;
  };
  const Case cases[] = {
      {"Kitchen", kitchen.get(), "sys:kitchen", "Kitchen"},
      {"kITCHEN", kitchen.get(), "sys:kitchen", "kITCHEN"},
      {" Kitchen ", kitchen.get(), "sys: kitchen ", " Kitchen "},
      {"", bar.get(), "sys:", "Default printer"},
      {"  ", bar.get(), "sys:", "Default printer"},
  };
  std::size_t kitchen_jobs = 0, bar_jobs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.requested + "'");
    auto status = dispatch(PrintTarget::system(c.requested), all_byte_values());
    ASSERT_TRUE(status.ok()) << status.error();
    (c.printer == kitchen.get() ? kitchen_jobs : bar_jobs)++;
    ASSERT_TRUE(c.printer->wait_for_jobs(c.printer == kitchen.get() ? kitchen_jobs : bar_jobs));
    EXPECT_EQ(c.printer->jobs().back(), text_of(all_byte_values()));
    auto r = last_result(c.result_key);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->name, c.result_name);
    EXPECT_EQ(r->kind, "system");
  }
  EXPECT_EQ(retry_lines(), 0u);
  EXPECT_EQ(kitchen->jobs().size(), 3u);
  EXPECT_EQ(bar->jobs().size(), 2u);
}

// `cupsreject` makes Kitchen refuse jobs, so lp fails; its error follows the `lp failed: ` prefix
// with the trailing newline trimmed. Each of the three failures here is retried once, giving three
// retry lines.
TEST_F(Cups, RefusalsOfTheSchedulerAndMissingQueues) {
  CupsServer::run_tool({"cupsreject", "Kitchen"});
  auto rejected = dispatch(PrintTarget::system("Kitchen"), bytes_of("x"));
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().rfind("lp failed: lp: ", 0), 0u) << rejected.error();
  EXPECT_NE(rejected.error().find("Kitchen"), std::string::npos);
  EXPECT_FALSE(rejected.error().ends_with("\n"));

  auto missing = dispatch(PrintTarget::system("Office"), bytes_of("x"));
  EXPECT_EQ(missing.error(), "Printer \"Office\" is not installed on this computer");

  // An empty job is handed to lp as empty input, which lp refuses.
  auto empty = dispatch(PrintTarget::system("Bar"), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().rfind("lp failed: ", 0), 0u);
  EXPECT_EQ(retry_lines(), 3u);
}

// With the default queue removed, no queue is marked default and a blank name fails with its own
// text instead of falling back.
TEST_F(Cups, NoDefaultQueueMeansNoDefaultPrinter) {
  cups->remove_queue("Bar");
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].is_default);
  auto status = dispatch(PrintTarget::system(""), bytes_of("x"));
  EXPECT_EQ(status.error(), "No default printer is set on this computer");
}

// `CUPS_SERVER` names a socket that does not exist, so listing finds nothing and a job reports the
// queue as not installed.
TEST(CupsDown, SchedulerNotRunningGivesAnEmptyList) {
  Sandbox sandbox;
  ::setenv("CUPS_SERVER", (sandbox.root() / "no-such.sock").c_str(), 1);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(lp_job("Bar", {}).error(), "Printer \"Bar\" is not installed on this computer");
}
