// Printers that misbehave while others work, many jobs with one print id,
// and many jobs across many printers: TCP printers on loopback.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "bridge_channels.hpp"
#include "companion.hpp"
#include "emitted.hpp"
#include "escpos.hpp"
#include "print_fixture.hpp"
#include "tcp_printer.hpp"

using namespace halvi;
using namespace halvi::testing;
using namespace std::chrono_literals;
using Mode = TcpPrinter::Mode;

namespace {

// Starts tasks on one strand: each reaches its printer's lock before the
// next one starts, so the order of the calls is the order of the queue.
class InOrder {
 public:
  explicit InOrder(Runtime& rt) : strand_(asio::make_strand(rt.io())) {}
  // Spawns the job on the shared strand with use_future, so the returned Started holds a future
  // that becomes ready with the job's Status once the coroutine ends; the app, target and bytes
  // are moved into the job.
  Started<Status> dispatch(AppHandle app, PrintTarget target, print::Bytes bytes) {
    return Started<Status>(
        asio::co_spawn(strand_, detail::hold(print::dispatch_job(std::move(app), std::move(target), std::move(bytes))),
                       asio::use_future));
  }

 private:
  // Shared by every dispatch of this object; one InOrder per test gives one order across all
  // printers, not one per printer.
  asio::strand<asio::io_context::executor_type> strand_;
};

// A job too large for the socket buffers, so the printer's behaviour shows
// before the write is done; each job of a printer has a fill of its own.
print::Bytes big_job(std::size_t k) { return print::Bytes(8u << 20, static_cast<std::uint8_t>('a' + k)); }

// Shortens the global print timing for each test and restores the default timing afterwards, so
// tests that follow start from the default values.
class PrinterFaults : public PrintFixture {
 protected:
  void SetUp() override {
    print::Timing t;
    t.write = 1500ms;  // a printer that never reads is given up sooner
    // Keeps the single retry of each faulty job short, so three printers with three jobs each
    // drain well within the test's time.
    t.retry_pause = 200ms;
    print::set_timing(t);
  }
  // An empty Timing brings back the defaults; without this a later test would inherit the 1500 ms
  // write limit.
  void TearDown() override { print::set_timing({}); }

  // Retry lines of one printer whose first error begins with `error`.
  std::size_t retries_for(const std::string& key, const std::string& error = {}) {
    // Counts matching info lines on the print log target; with the default empty `error` the
    // prefix ends at "failed (", so every retry line of that printer counts, whatever its error.
    std::size_t n = 0;
    for (const auto& l : logs.lines())
      if (l.target == print_log_target && l.level == spdlog::level::info &&
          l.message.starts_with("print to " + key + " failed (" + error) && l.message.ends_with("), retrying"))
        ++n;
    return n;
  }
};

}  // namespace

TEST_F(PrinterFaults, FaultyPrintersRetryOnceDrainTheirQueuesAndHoldUpNoOther) {
  constexpr std::size_t faulty_jobs = 3;
  constexpr std::size_t healthy_jobs = 30;
  // Its port refuses connections, so it has no TcpPrinter to count connections or jobs.
  RefusingPort refusing;
  const std::uint16_t refused_port = refusing.port();
  TcpPrinter never_reads(Mode::NeverRead);
  TcpPrinter resets(Mode::ResetMidJob);
  TcpPrinter healthy;
  const std::string refused_addr = "127.0.0.1:" + std::to_string(refused_port);

  // All jobs share this queue, so the thirty healthy jobs are queued behind all nine faulty ones.
  InOrder queue(rt);
  std::vector<Started<Status>> refused_done, never_done, reset_done, healthy_done;
  std::vector<print::Bytes> healthy_bytes;
  // Interleaves the faulty printers: for each k, one refused job, then one never-read job, then
  // one reset job.
  for (std::size_t k = 0; k < faulty_jobs; ++k) {
    refused_done.push_back(queue.dispatch(app, PrintTarget::network("127.0.0.1", refused_port), bytes_of("x")));
    // big_job(k) fills job k with its own byte, which the check on the reset printer's pieces
    // relies on.
    never_done.push_back(queue.dispatch(app, PrintTarget::network("127.0.0.1", never_reads.port()), big_job(k)));
    reset_done.push_back(queue.dispatch(app, PrintTarget::network("127.0.0.1", resets.port()), big_job(k)));
  }
  for (std::size_t k = 0; k < healthy_jobs; ++k) {
    // Each text has its own length (2000 + k) and letter ('A' + k % 26); k = 27 gives "job 27:"
    // then 2027 'B's, so a swap or merge of jobs shows.
    std::string text = "job " + std::to_string(k) + ":" + std::string(2000 + k, static_cast<char>('A' + k % 26));
    healthy_bytes.push_back(bytes_of(text));
    healthy_done.push_back(
        queue.dispatch(app, PrintTarget::network("127.0.0.1", healthy.port()), healthy_bytes.back()));
  }

  // The healthy printer prints everything, in the order asked, one job per
  // connection, at the first attempt, long before the faulty queues drain.
  for (auto& s : healthy_done) {
    auto status = s.get();
    EXPECT_TRUE(status.ok()) << status.error();
  }
  // The healthy printer has finished all its jobs while the last never-read job is still waiting
  // out its write limit or retry.
  EXPECT_FALSE(never_done.back().done());
  ASSERT_TRUE(healthy.wait_for_jobs(healthy_jobs));
  auto printed = healthy.jobs();
  ASSERT_EQ(printed.size(), healthy_jobs);
  for (std::size_t k = 0; k < healthy_jobs; ++k) EXPECT_TRUE(printed[k] == text_of(healthy_bytes[k])) << k;
  // One connection per job shows that no healthy job was retried or shared a connection.
  EXPECT_EQ(healthy.connections(), healthy_jobs);
  EXPECT_EQ(retries_for("net:" + healthy.address_text()), 0u);
  ASSERT_TRUE(last_result("net:" + healthy.address_text()));
  EXPECT_TRUE(last_result("net:" + healthy.address_text())->ok);

  // Every queued job of a faulty printer is answered with its text, after
  // exactly one retry.
  struct Row {
    std::string name;
    std::vector<Started<Status>>* done;
    std::string address;
    std::string error;
    TcpPrinter* printer;
  };
  // The refused row has no printer, so its connection count is skipped below.
  std::vector<Row> rows = {
      {"refuses", &refused_done, refused_addr, "Could not connect to " + refused_addr + ": Connection refused",
       nullptr},
      {"never reads", &never_done, never_reads.address_text(),
       "Printer " + never_reads.address_text() + " stopped responding", &never_reads},
      {"resets", &reset_done, resets.address_text(),
       "Printer " + resets.address_text() + " closed the connection before the whole job arrived", &resets},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = "net:" + row.address;
    std::set<std::string> errors;
    // Waits on each faulty job in turn and gathers its error, which must be the row's error every
    // time.
    for (auto& s : *row.done) {
      auto status = s.get();
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), row.error);
      errors.insert(status.error());
    }
    // One retry line per job, and each line carries the row's error.
    EXPECT_EQ(retries_for(key, row.error), faulty_jobs);
    if (row.printer != nullptr) {
      // Two connections per job: the first attempt and its one retry.
      EXPECT_TRUE(row.printer->wait_for_connections(2 * faulty_jobs));
      EXPECT_EQ(row.printer->connections(), 2 * faulty_jobs);
    }
    auto r = last_result(key);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    // The last result recorded for the printer must be one of the errors its jobs returned.
    EXPECT_TRUE(errors.count(r->error) == 1) << r->error;
  }

  // The resetting printer got the start of each job twice, in queue order,
  // never a mixture of two jobs.
  ASSERT_TRUE(resets.wait_for_jobs(2 * faulty_jobs));
  auto pieces = resets.jobs();
  ASSERT_EQ(pieces.size(), 2 * faulty_jobs);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Pieces come in pairs per job: pieces 0 and 1 are job 0's attempts, filled with 'a', pieces 2
    // and 3 are job 1's, filled with 'b', and so on.
    const char fill = static_cast<char>('a' + i / 2);
    // Each attempt sent at least 64 KiB and never the whole 8 MiB job.
    EXPECT_GE(pieces[i].size(), 64u * 1024) << i;
    EXPECT_LT(pieces[i].size(), big_job(0).size()) << i;
    // A piece made only of its own fill holds no bytes from another job.
    EXPECT_EQ(pieces[i].find_first_not_of(fill), std::string::npos) << i;
  }
}

namespace {

class PrintIdRace : public PrintFixture {
 protected:
  // The POS window that every bridge call in this fixture goes through and whose replies are read
  // back.
  PrintIdRace() { pos = shell.add_window("main", "https://pos.halvi.example/orders"); }
  std::shared_ptr<FakeWebview> pos;
};

}  // namespace

TEST_F(PrintIdRace, HundredConcurrentJobsWithOneIdPrintOnce) {
  constexpr int jobs = 100;
  TcpPrinter printer;
  const Json data = Json::parse(R"([{"type": "text", "value": "Table 12"}, {"type": "cut"}])");
  // All hundred calls carry the same printId, "order-12".
  const Json job = {{"printId", "order-12"},
                    {"printerType", "network"},
                    {"option", {{"host", "127.0.0.1"}, {"port", printer.port()}}},
                    {"data", data}};
  std::vector<Started<Status>> started;
  // start_task starts each call at once, with no strand, so the calls run concurrently.
  for (int i = 0; i < jobs; ++i)
    started.push_back(start_task(rt, bridge::dispatch_channel(app, pos, "printContent", job)));
  // A call refused as already printed still finishes with an ok Status; the refusal shows only in
  // its reply.
  for (auto& s : started) ASSERT_TRUE(s.get().ok());

  auto replies = payloads_on(*pos, "printContentResponse");
  // Every call is answered, whether it printed or was refused.
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(jobs));
  int printed = 0, refused = 0;
  for (const auto& r : replies) {
    ASSERT_EQ(r["success"], true) << r.dump();
    if (r["data"] == "Print Success") ++printed;
    if (r["data"] == "Already printed") ++refused;
  }
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(refused, jobs - 1);

  ASSERT_TRUE(printer.wait_for_jobs(1));
  // A single connection shows that no duplicate reached the printer, even briefly.
  EXPECT_EQ(printer.connections(), 1u);
  // The bytes printed equal the ESC/POS rendering of the command list.
  EXPECT_EQ(printer.jobs(), std::vector<std::string>{text_of(escpos::render(data.get<std::vector<Json>>()))});
  // Only the job that printed sent a systemlogs message to the page.
  EXPECT_EQ(payloads_on(*pos, "systemlogs").size(), 1u);
  // Today's counters count the one print, not the refused duplicates.
  EXPECT_EQ(companion::lock_today_stats(app->state->companion)->printed, 1u);
}

using ManyPrinters = PrintFixture;

TEST_F(ManyPrinters, TwoThousandJobsOnTenPrintersEachPrintedOnceWhereItBelongs) {
  constexpr std::size_t printers = 10;
  constexpr std::size_t jobs_each = 200;
  std::vector<std::unique_ptr<TcpPrinter>> receivers;
  for (std::size_t p = 0; p < printers; ++p) receivers.push_back(std::make_unique<TcpPrinter>());

  std::vector<std::multiset<std::string>> expected(printers);
  std::vector<Started<Result<std::string>>> started;
  // Printers are the inner loop, so consecutive jobs go to different printers and the printers
  // work at the same time.
  for (std::size_t j = 0; j < jobs_each; ++j)
    for (std::size_t p = 0; p < printers; ++p) {
      // For example p = 3, j = 17 gives "p3-j17", printed as "JOB p3-j17", unique across all 2000
      // jobs.
      const std::string id = "p" + std::to_string(p) + "-j" + std::to_string(j);
      const Json data = Json::array({{{"type", "text"}, {"value", "JOB " + id}}, {{"type", "cut"}}});
      expected[p].insert(text_of(escpos::render(data.get<std::vector<Json>>())));
      Json job = {{"printId", id},
                  {"printerType", "network"},
                  {"option", {{"host", "127.0.0.1"}, {"port", receivers[p]->port()}}},
                  {"data", data}};
      // Sends the parsed job straight to print_job, without the bridge; its Result holds the reply
      // text.
      started.push_back(start_task(rt, print::print_job(app, print::read_print_job(job).value())));
    }
  std::size_t succeeded = 0;
  for (auto& s : started) {
    auto r = s.get();
    ASSERT_TRUE(r.ok()) << r.error();
    succeeded += *r == "Print Success" ? 1 : 0;
  }
  EXPECT_EQ(succeeded, printers * jobs_each);

  for (std::size_t p = 0; p < printers; ++p) {
    SCOPED_TRACE("printer " + std::to_string(p));
    // The wait is longer here because 2000 jobs may still be arriving.
    ASSERT_TRUE(receivers[p]->wait_for_jobs(jobs_each, 60s));
    auto got = receivers[p]->jobs();
    // One connection per job, so no job was retried.
    EXPECT_EQ(receivers[p]->connections(), jobs_each);
    // Equal multisets show that each printer got exactly its own jobs; the set size below shows
    // that none came twice.
    EXPECT_TRUE(std::multiset<std::string>(got.begin(), got.end()) == expected[p]);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), jobs_each);
  }
  auto stats = *companion::lock_today_stats(app->state->companion);
  EXPECT_EQ(stats.printed, printers * jobs_each);
  EXPECT_EQ(stats.failed, 0u);
  // Not one retry line was logged across all 2000 jobs.
  EXPECT_EQ(retry_lines(), 0u);
}

namespace {

// Page jobs through the bridge, as the POS sends them, with what the page
// and today's counters see of each.
class CutOffJobs : public PrintFixture {
 protected:
  CutOffJobs() { pos = shell.add_window("main", "https://pos.halvi.example/orders"); }
  // Allows 3 s per write, so the slow talker's 2 MiB case runs out of time while its 8 KiB case
  // finishes.
  void SetUp() override {
    print::Timing t;
    t.write = 3s;  // a slow printer is given up sooner
    t.retry_pause = 200ms;
    print::set_timing(t);
  }
  std::shared_ptr<FakeWebview> pos;
};

// A command list whose rendering holds `size` bytes of one fill.
Json raw_job(std::size_t size, char fill_hex) {
  std::string hex;
  hex.reserve(2 * size);
  // Writes each byte as the two hex digits '4' and `fill_hex`, so a size of 3000 gives 6000
  // digits.
  for (std::size_t i = 0; i < size; ++i) hex += {'4', fill_hex};
  return Json::array({{{"type", "raw"}, {"value", hex}}});
}

}  // namespace

TEST_F(CutOffJobs, SuccessOnlyWhenThePrinterTookTheWholeJob) {
  const std::string cut = " closed the connection before the whole job arrived";
  struct Case {
    std::string name;
    Mode mode;
    std::size_t takes;  // bytes read before a reset or close
    std::size_t size;
    std::string error;  // after "Printer {address}"; empty for success
  };
  const std::vector<Case> cases = {
      {"reads 16 KiB of 64 KiB, then resets", Mode::ResetMidJob, 16u << 10, 64u << 10, cut},
      {"reads 1,024 of 3,000 bytes, then closes", Mode::CloseMidJob, 1024, 3000, cut},
      {"reads 1,024 of 3,000 bytes, then resets", Mode::ResetMidJob, 1024, 3000, cut},
      {"takes 1 MiB of 2 MiB, then resets", Mode::ResetMidJob, 1u << 20, 2u << 20, cut},
      {"reads slowly while talking, more than it takes in time", Mode::SlowTalker, 0, 2u << 20, " stopped responding"},
      {"reads slowly while talking, a job it takes in time", Mode::SlowTalker, 0, 8u << 10, ""},
      {"takes everything", Mode::Record, 0, 2u << 20, ""},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    TcpPrinter printer(c.mode);
    // Only the cut-off cases set a byte count after which the printer resets or closes.
    if (c.takes != 0) printer.reset_after(c.takes);
    // Case k fills with the digit '1' + k, so the seven cases use '1' to '7' and no two cases
    // share a fill.
    const Json data = raw_job(c.size, static_cast<char>('1' + k));
    const Json job = {{"printId", "cut-" + std::to_string(k)},
                      {"printerType", "network"},
                      {"option", {{"host", "127.0.0.1"}, {"port", printer.port()}}},
                      {"data", data}};
    // Copied before the call, so each case checks only its own change to today's counters.
    const auto before = *companion::lock_today_stats(app->state->companion);
    ASSERT_TRUE(run_task(rt, bridge::dispatch_channel(app, pos, "printContent", job)).ok());

    const auto replies = payloads_on(*pos, "printContentResponse");
    // Replies pile up on the one POS window across cases, so case k sees k + 1.
    ASSERT_EQ(replies.size(), k + 1);
    const auto after = *companion::lock_today_stats(app->state->companion);
    const std::string address = printer.address_text();
    if (c.error.empty()) {
      EXPECT_EQ(replies.back(), (Json{{"success", true}, {"data", "Print Success"}}));
      // A success takes one connection; no retry followed it.
      EXPECT_EQ(printer.connections(), 1u);
      ASSERT_TRUE(printer.wait_for_jobs(1));
      EXPECT_TRUE(printer.jobs().front() == text_of(escpos::render(data.get<std::vector<Json>>())));
      EXPECT_EQ(after.printed, before.printed + 1);
      EXPECT_EQ(after.failed, before.failed);
    } else {
      EXPECT_EQ(replies.back(), (Json{{"success", false}, {"error", "Printer " + address + c.error}}));
      EXPECT_EQ(printer.connections(), 2u);  // one retry
      EXPECT_EQ(after.printed, before.printed);
      EXPECT_EQ(after.failed, before.failed + 1);
    }
    const auto callback = payloads_on(*pos, "systemlogs").back();
    // The systemlogs payload carries a "success" field only when the printer took the whole job.
    EXPECT_EQ(callback["data"].contains("success"), c.error.empty()) << callback.dump();
  }
}
