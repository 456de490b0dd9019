// Print jobs end to end: duplicates, rendering, the printer, today's
// counters, the "systemlogs" event in the main page, the print record on a
// local HTTP server, and on failure the warning, the report and the dialog.
#include <gtest/gtest.h>

#include <malloc.h>

#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, not malloc's arenas, holds the heap there.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "bridge.hpp"
#include "escpos.hpp"
#include "fake_tools.hpp"
#include "http.hpp"
#include "http_server.hpp"
#include "logging.hpp"
#include "mqtt_broker.hpp"
#include "print_fixture.hpp"
#include "tcp_printer.hpp"
#include "telemetry.hpp"
#include "telemetry_support.hpp"
#include "version.hpp"
#include "wait.hpp"

using namespace halvi;
using namespace halvi::testing;
using namespace std::chrono_literals;

namespace {

// One text line and a cut. It is the data of every network job built below, and it is the input
// the expected printer bytes are rendered from.
const Json receipt = Json::parse(R"([{"type": "text", "value": "Table 4"}, {"type": "cut"}])");

// SetUp does four things: it opens a "main" window whose evaluated scripts are read for
// "systemlogs" events, points print records at the local `logger` server, gives the app a web
// client with the test user agent, and installs telemetry with a recording transport so reports
// can be read back from `reports`. TearDown undoes the telemetry and logger-URL settings.
class PrintJobs : public PrintFixture {
 protected:
  void SetUp() override {
    main_window = shell.add_window("main", "https://pos.halvi.example/");
    print::set_logger_url(logger.url("/api/electron/logger"));
    app->state->web_client = HttpClient::create(halvi::testing::app_user_agent).value();
    sentry::Options options;
    options.dsn = "http://public@127.0.0.1:1/1";
    options.release = halvi::testing::app_release;
    options.transport = reports.transport();
    ASSERT_TRUE(telemetry::init(std::move(options)).ok());
    // Clears the remembered report times so earlier reports don't hold one back. The
    // unsupported-types test also calls this between failures, so each of its failures yields a
    // report.
    telemetry::reset_report_times();
  }
  void TearDown() override {
    telemetry::close();
    print::set_logger_url("");
  }

  // Reads the JSON into a PrintJob and runs `print_job` to completion on `rt`. It returns the
  // outcome text ("Print Success", "Already printed") or the error. A read failure is flagged with
  // the offending JSON.
  Result<std::string> print(const Json& job_json) {
    auto job = print::read_print_job(job_json);
    EXPECT_TRUE(job.ok()) << job_json.dump();
    return run_task(rt, print::print_job(app, std::move(job).value()));
  }
  // Each key of `extra` replaces or adds a top-level key. For example, {"printerType": "lan"}
  // swaps the type while host, port and data stay. An "option" key would replace host and port
  // together.
  Json network_job(std::uint16_t port, Json extra = Json::object()) {
    Json job = {{"printerType", "network"}, {"option", {{"host", "127.0.0.1"}, {"port", port}}}, {"data", receipt}};
    for (auto& [k, v] : extra.items()) job[k] = v;
    return job;
  }
  // A copy of today's counters taken under the companion lock. Each call is a fresh snapshot, so
  // read it after the job has finished.
  DailyStats stats() { return *companion::lock_today_stats(app->state->companion); }
  // The payloads of the "systemlogs" events the main page got.
  std::vector<std::string> emissions() {
    std::vector<std::string> out;
    // Any evaluated script that mentions the quoted event name counts, in the order the window
    // received them.
    for (auto& script : main_window->evals())
      if (script.find("\"systemlogs\"") != std::string::npos) out.push_back(script);
    return out;
  }
  // Only warn-level lines from the print log target, in the order they were logged.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& l : logs.lines())
      if (l.target == print_log_target && l.level == spdlog::level::warn) out.push_back(l.message);
    return out;
  }
  // Waits until `n` reports were handed to the transport.
  std::vector<Json> wait_for_reports(std::size_t n) {
    // A timeout shows up as the EXPECT_GE failure below. The returned list may hold more than `n`
    // events.
    wait_until([&] { return reports.events().size() >= n; });
    auto events = reports.events();
    EXPECT_GE(events.size(), n);
    return events;
  }
  // Uses message.formatted when the message is an object with that key, or the message itself when
  // it is a string, and otherwise "". For example, {"message": {"formatted": "x"}} gives "x".
  static std::string report_message(const Json& event) {
    auto m = event.find("message");
    if (m == event.end()) return {};
    if (m->is_object() && m->contains("formatted")) return (*m)["formatted"].get<std::string>();
    return m->is_string() ? m->get<std::string>() : std::string();
  }
  // Waits for `n` print records, then watches a little longer to see that no
  // other comes (the caller checks the count).
  std::vector<RecordedRequest> records(std::size_t n) {
    EXPECT_TRUE(logger.wait_for_requests(n));
    stays_true([&] { return logger.request_count() <= n; }, 300ms);
    return logger.requests();
  }

  // The local server that print records are posted to while SetUp's URL is in force.
  HttpServer logger;
  RecordingTransport reports;
  std::shared_ptr<FakeWebview> main_window;
};

}  // namespace

// The success path end to end: printer bytes, counters, the page event and the posted record. None
// of the failure outputs (warning, report or dialog) may appear.
TEST_F(PrintJobs, SuccessfulJobPrintsCountsEmitsAndPostsItsRecord) {
  TcpPrinter printer;
  auto result = print(network_job(printer.port(), {{"printId", 42}, {"refdata", {{"orderId", 7}, {"error", "x"}}}}));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "Print Success");

  ASSERT_TRUE(printer.wait_for_jobs(1));
  // The expectation is the renderer's own output for the same elements, so this test checks
  // delivery, not the byte layout.
  auto expected = escpos::render(receipt.get<std::vector<Json>>());
  EXPECT_EQ(printer.jobs()[0], text_of(expected));
  EXPECT_EQ(stats().printed, 1u);
  EXPECT_EQ(stats().failed, 0u);

  // A refdata member named like the outcome's does not replace it; others join.
  const Json callback = Json::parse(
      R"({"data": {"success": "Print Success", "error": "x", "orderId": 7},
          "machineUniqueId": ")" +
      app->state->machine_id + R"(", "type": "printer-callback"})");
  // Exactly one emission, addressed to the window URL without its trailing slash. It carries the
  // machine id and the callback type.
  EXPECT_EQ(emissions(),
            std::vector<std::string>{bridge::emission_script("https://pos.halvi.example", "systemlogs", callback)});

  auto posted = records(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].target, "/api/electron/logger");
  // The posted body is the same callback, dumped compactly. The page and the logger get one
  // payload.
  EXPECT_EQ(posted[0].body, dump_compact(callback));
  EXPECT_EQ(posted[0].header("content-type"), "application/json");
  EXPECT_EQ(posted[0].header("user-agent"), halvi::testing::app_user_agent);

  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(reports.events().empty());
  EXPECT_TRUE(shell.dialogs().empty());
}

// Ids compare as trimmed text: 42, " 42 " and "42" are one id. The "lan" job is refused as a
// duplicate instead of failing as an unsupported type, so the id check comes first. "A42" is a
// different id. Refused jobs open no connection, emit nothing and post no record.
TEST_F(PrintJobs, SameIdTextIsPrintedOnce) {
  TcpPrinter printer;
  ASSERT_EQ(print(network_job(printer.port(), {{"printId", 42}})).value(), "Print Success");
  EXPECT_EQ(print(network_job(printer.port(), {{"printId", " 42 "}})).value(), "Already printed");
  EXPECT_EQ(print(network_job(printer.port(), {{"printId", "42"}, {"printerType", "lan"}})).value(), "Already printed");
  EXPECT_EQ(print(network_job(printer.port(), {{"printId", "A42"}})).value(), "Print Success");

  ASSERT_TRUE(printer.wait_for_jobs(2));
  // Waiting for two connections and then finding exactly two shows the refused jobs never
  // connected.
  EXPECT_TRUE(printer.wait_for_connections(2));
  EXPECT_EQ(printer.connections(), 2u);
  EXPECT_EQ(stats().printed, 2u);
  EXPECT_EQ(emissions().size(), 2u);
  EXPECT_EQ(records(2).size(), 2u);
  auto held = app->state->print.printed_ids.lock();
  EXPECT_EQ(held->size(), 2u);
  EXPECT_TRUE(held->holds("42"));
  EXPECT_TRUE(held->holds("A42"));
}

// Null, empty, blank, boolean, array and object ids all trim to empty text, so none is recorded
// and every repeat prints. That is 6 ids × 2 + 2 jobs without an id = 14 prints.
TEST_F(PrintJobs, IdsThatAreNoTextAreNeverRefusedNorRecorded) {
  TcpPrinter printer;
  const Json ids[] = {nullptr, "", "   ", true, Json::array({1}), Json::object({{"id", 1}})};
  for (const auto& id : ids) {
    Json job = network_job(printer.port());
    job["printId"] = id;
    EXPECT_EQ(print(job).value(), "Print Success") << id.dump();
    EXPECT_EQ(print(job).value(), "Print Success") << id.dump();
  }
  Json no_id = network_job(printer.port());
  EXPECT_EQ(print(no_id).value(), "Print Success");
  EXPECT_EQ(print(no_id).value(), "Print Success");
  EXPECT_EQ(app->state->print.printed_ids.lock()->size(), 0u);
  EXPECT_EQ(stats().printed, 14u);
}

// After 501 ids the set holds 2..501. So "2" is refused. "1" prints, and recording it pushes out
// "2". The next "2" then prints again, which gives two connections in all.
TEST_F(PrintJobs, OnlyTheLast500IdsAreRemembered) {
  TcpPrinter printer;
  {
    auto held = app->state->print.printed_ids.lock();
    for (int i = 1; i <= 501; ++i) held->record_if_new(std::to_string(i));
  }
  EXPECT_EQ(print(network_job(printer.port(), {{"printId", 2}})).value(), "Already printed");
  EXPECT_EQ(print(network_job(printer.port(), {{"printId", 1}})).value(), "Print Success");
  EXPECT_EQ(print(network_job(printer.port(), {{"printId", 2}})).value(), "Print Success");
  EXPECT_TRUE(printer.wait_for_connections(2));
  EXPECT_EQ(printer.connections(), 2u);
}

namespace {

// The bytes the process holds from its allocator.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the sanitizer's own count of live allocations is used.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // Bytes in use in malloc's arenas plus bytes in mmapped blocks, from glibc's mallinfo2.
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace

// Each id is 1 MiB: its number, a dash, then 'x' padding. The growth over 500 new ids must stay
// under 64 MiB. Lookups must still match: a padded copy of id 499 is refused. Id -1, the first of
// 501 recorded, has been pushed out and prints again.
TEST_F(PrintJobs, LongIdsAreRememberedInBoundedMemory) {
  TcpPrinter printer;
  constexpr std::size_t mib = 1024 * 1024;
  auto long_id = [](int i) {
    std::string id = std::to_string(i) + "-";
    id.resize(mib, 'x');
    return id;
  };
  // A first job brings the runtime, the printer and the uploads to size.
  ASSERT_EQ(print(network_job(printer.port(), {{"printId", long_id(-1)}})).value(), "Print Success");
  // Measured after the warm-up job, so one-time allocations don't count against the bound.
  const std::size_t before = allocated_bytes();
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(print(network_job(printer.port(), {{"printId", long_id(i)}})).value(), "Print Success") << i;
  const std::size_t after = allocated_bytes();
  // At full length the 500 ids alone would hold 500 MiB.
  EXPECT_LT(after, before + 64 * mib) << "before " << before << ", after " << after;
  EXPECT_EQ(print(network_job(printer.port(), {{"printId", long_id(0)}})).value(), "Already printed");
  EXPECT_EQ(print(network_job(printer.port(), {{"printId", " " + long_id(499) + "\n"}})).value(), "Already printed");
  EXPECT_EQ(print(network_job(printer.port(), {{"printId", long_id(-1)}})).value(), "Print Success");
  EXPECT_EQ(app->state->print.printed_ids.lock()->size(), 500u);
}

// All eight tasks are started on `rt` before any result is read, and all use the id "same".
// Exactly one may print and open a connection. The other seven must get "Already printed".
TEST_F(PrintJobs, ConcurrentJobsWithOneIdPrintOnce) {
  TcpPrinter printer;
  std::vector<Started<Result<std::string>>> started;
  for (int i = 0; i < 8; ++i)
    started.push_back(start_task(
        rt, print::print_job(app, print::read_print_job(network_job(printer.port(), {{"printId", "same"}})).value())));
  int printed = 0, refused = 0;
  for (auto& s : started) {
    auto r = s.get();
    ASSERT_TRUE(r.ok());
    (*r == "Print Success" ? printed : refused)++;
  }
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(refused, 7);
  ASSERT_TRUE(printer.wait_for_jobs(1));
  EXPECT_TRUE(printer.wait_for_connections(1));
  EXPECT_EQ(printer.connections(), 1u);
}

// A refused connection fails the job. The failure is counted once and marked in the last result
// for its "net:" target. It produces a warning, a report tagged by printer type and kind, and,
// because showAlert is true, an error dialog. A record whose data joins the error with the refdata
// members is also posted. The id stays recorded, so resending it is answered "Already printed"
// without a new attempt or count.
TEST_F(PrintJobs, FailedNetworkJobIsCountedReportedAndNotRetriedUnderItsId) {
  RefusingPort refusing;
  const auto port = refusing.port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string error = "Could not connect to " + address + ": Connection refused";
  auto result = print(network_job(port, {{"printId", "A-1"}, {"refdata", {{"orderId", 7}, {"showAlert", true}}}}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), error);
  EXPECT_EQ(stats().failed, 1u);
  EXPECT_EQ(stats().printed, 0u);
  EXPECT_EQ(retry_lines(), 1u);
  // The key is the job target's lock key, "net:" plus host and port.
  EXPECT_FALSE(last_result("net:" + address)->ok);

  EXPECT_EQ(warnings(), std::vector<std::string>{"print Some(\"A-1\") failed: " + error});
  auto events = wait_for_reports(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(report_message(events[0]), "Print failed (network): " + error);
  EXPECT_EQ(events[0]["tags"]["printer_type"], "network");
  EXPECT_EQ(events[0]["tags"]["kind"], "print-failed");

  auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].level, shell::DialogLevel::Error);
  EXPECT_EQ(dialogs[0].title, "Printing failed");
  EXPECT_EQ(dialogs[0].text, "Halvi could not reach the printer.\n\n" + error);

  auto posted = records(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(Json::parse(posted[0].body)["data"],
            Json::parse(R"({"error": ")" + error + R"(", "orderId": 7, "showAlert": true})"));

  // Sent again with the same id: answered at once, no second attempt.
  EXPECT_EQ(print(network_job(port, {{"printId", "A-1"}})).value(), "Already printed");
  EXPECT_EQ(retry_lines(), 1u);
  EXPECT_EQ(stats().failed, 1u);
}

// The type is matched untrimmed, so " network" fails like "lan", and null reads as "". These jobs
// count neither printed nor failed and leave no retry line or result entry. They still emit, warn,
// report, show a dialog and post a record. The dialog appends the refdata message on its own line.
TEST_F(PrintJobs, UnsupportedTypesFailWithoutCountingButStillTellEveryone) {
  const std::pair<Json, std::string> types[] = {{"lan", "lan"}, {" network", " network"}, {nullptr, ""}};
  std::size_t n = 0;
  for (auto& [type, lower] : types) {
    SCOPED_TRACE(lower);
    Json job = {{"printerType", type},
                {"data", receipt},
                {"refdata", {{"error", "mine"}, {"message", "Table 4"}, {"showAlert", true}}}};
    auto result = print(job);
    ++n;
    const std::string error = "Printer type \"" + lower + "\" is not supported in this app";
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(emissions().size(), n);
    EXPECT_EQ(warnings().back(), "print None failed: " + error);
    auto events = wait_for_reports(n);
    ASSERT_EQ(events.size(), n);
    EXPECT_EQ(report_message(events.back()), "Print failed (" + lower + "): " + error);
    EXPECT_EQ(events.back()["tags"]["printer_type"], lower);
    // Without this the next failure's report could be held back, and the count checks below would
    // fail.
    telemetry::reset_report_times();
    auto dialogs = shell.dialogs();
    ASSERT_EQ(dialogs.size(), n);
    EXPECT_EQ(dialogs.back().text, "Halvi could not reach the printer.\n\n" + error + "\nTable 4");
  }
  auto posted = records(3);
  EXPECT_EQ(posted.size(), 3u);
  EXPECT_EQ(Json::parse(posted[0].body)["data"]["message"], "Table 4");
  // The record's error is the job's error, not the refdata's "mine".
  EXPECT_NE(Json::parse(posted[0].body)["data"]["error"], "mine");
  EXPECT_EQ(stats().printed + stats().failed, 0u);
  EXPECT_EQ(retry_lines(), 0u);
  EXPECT_TRUE(app->state->companion.results.lock()->empty());
}

// Only a refdata object whose showAlert is the JSON boolean true opens a dialog. The string
// "true", 1, an array and a bare string don't. Every job fails as the unsupported type "lan".
TEST_F(PrintJobs, DialogOnlyWhenShowAlertIsTrueItself) {
  const std::pair<Json, bool> refdatas[] = {
      {Json{{"showAlert", "true"}}, false},
      {Json{{"showAlert", 1}}, false},
      {Json::array({"showAlert", true}), false},
      {Json("showAlert"), false},
      {Json{{"showAlert", true}, {"message", 5}}, true},
  };
  for (auto& [refdata, dialog] : refdatas) {
    auto before = shell.dialogs().size();
    EXPECT_FALSE(print(Json{{"printerType", "lan"}, {"refdata", refdata}}).ok());
    EXPECT_EQ(shell.dialogs().size(), before + (dialog ? 1 : 0)) << refdata.dump();
  }
  // A message that is not a string leaves the detail with the error alone.
  EXPECT_EQ(shell.dialogs().back().text,
            "Halvi could not reach the printer.\n\nPrinter type \"lan\" is not supported in this app");
  // A refdata that is no object adds nothing to the data.
  auto posted = records(5);
  ASSERT_EQ(posted.size(), 5u);
  std::size_t bare = 0;
  for (auto& p : posted) bare += Json::parse(p.body)["data"].size() == 1 ? 1 : 0;
  // With an object refdata the data carries the error plus the refdata members. The array and the
  // string refdata leave only the error: 2 of the 5.
  EXPECT_EQ(bare, 2u);
}

// A width of 32 is used as is. " +16 " trims and drops its plus sign to give 16. 97 is out of
// range, so the renderer gets no width. The jobs pile up on one printer, hence the growing wait
// count.
TEST_F(PrintJobs, WidthReachesTheRenderer) {
  TcpPrinter printer;
  const Json data = Json::parse(R"([{"type": "drawline"}, {"type": "tableCustom", "value": [{"text": "a"}]}])");
  const std::pair<Json, std::optional<std::size_t>> widths[] = {{32, 32}, {" +16 ", 16}, {97, std::nullopt}};
  std::size_t n = 0;
  for (auto& [width, used] : widths) {
    Json job = network_job(printer.port());
    job["data"] = data;
    job["option"]["settings"] = {{"width", width}};
    ASSERT_TRUE(print(job).ok());
    ASSERT_TRUE(printer.wait_for_jobs(++n));
    EXPECT_EQ(printer.jobs().back(), text_of(escpos::render(data.get<std::vector<Json>>(), used))) << width.dump();
  }
}

TEST_F(PrintJobs, DefaultTypeInCapitalsPrintsOnTheDefaultSystemPrinter) {
  FakeTools tools;
  // The fake lpstat names Bar as the default destination for -d and lists Bar for -e. The fake lp
  // writes its arguments one per line to "args" and discards the print data.
  tools.add_script("lpstat", "case \"$1\" in -d) echo 'system default destination: Bar';; -e) echo Bar;; esac");
  tools.add_script("lp", "printf '%s\\n' \"$@\" > '" + tools.file("args").string() + "'\n/bin/cat > /dev/null");
  const Json hosts[] = {nullptr, "", "   "};
  // A null, empty or blank host all mean the default printer, and "DEFAULT" matches regardless of
  // case.
  for (auto& host : hosts) {
    // Removed first so a file left by the previous pass can't satisfy the check.
    std::filesystem::remove(tools.file("args"));
    Json job = {{"printerType", "DEFAULT"}, {"data", receipt}};
    if (!host.is_null()) job["option"] = {{"host", host}};
    auto r = print(job);
    ASSERT_TRUE(r.ok()) << r.error();
    // lp gets the default destination "Bar", the title "Halvi" and raw mode.
    EXPECT_EQ(FakeTools::read(tools.file("args")), "-d\nBar\n-t\nHalvi\n-o\nraw\n");
  }
  EXPECT_TRUE(last_result("sys:")->ok);
  EXPECT_EQ(stats().printed, 3u);
}

// Answered records (500 and 404) leave no debug line. A connection closed at once or never
// answered leaves one "logger: " line. No case is retried. Debug level is switched on so these
// lines are captured, and set back to info at the end.
TEST_F(PrintJobs, PrintRecordFailuresLeaveOneDebugLineEach) {
  logging::set_level(spdlog::level::debug);
  TcpPrinter printer;
  struct Case {
    Reply reply;
    bool debug_line;
  };
  const Case cases[] = {
      {Reply{.status = 500}, false},
      {Reply{.status = 404}, false},
      {Reply{.mode = Reply::Mode::close_at_once}, true},
      {Reply{.mode = Reply::Mode::never}, true},  // no answer within 10 s
  };
  for (const auto& c : cases) {
    HttpServer endpoint(c.reply);
    print::set_logger_url(endpoint.url("/api/electron/logger"));
    auto before = logs.lines().size();
    ASSERT_TRUE(print(network_job(printer.port())).ok());
    ASSERT_TRUE(endpoint.wait_for_requests(1));
    // Counts only debug lines from the print target that start with "logger: " and were logged
    // after this case began.
    auto lines = [&] {
      std::size_t n = 0;
      auto all = logs.lines();
      for (std::size_t j = before; j < all.size(); ++j)
        if (all[j].target == print_log_target && all[j].level == spdlog::level::debug &&
            all[j].message.rfind("logger: ", 0) == 0)
          ++n;
      return n;
    };
    if (c.debug_line) {
      EXPECT_TRUE(wait_until([&] { return lines() >= 1; })) << c.reply.status;
    } else {
      // An answered record leaves no debug line: a short look after the answer.
      EXPECT_TRUE(stays_true([&] { return lines() == 0; }, 500ms)) << c.reply.status;
    }
    EXPECT_EQ(lines(), c.debug_line ? 1u : 0u) << c.reply.status;
    // Never retried: a short look after the line (or the answer) for a second request.
    EXPECT_TRUE(stays_true([&] { return endpoint.request_count() == 1u; }, 300ms));
  }
  // An address nothing listens on: the request is not even sent.
  RefusingPort refusing;
  print::set_logger_url("http://127.0.0.1:" + std::to_string(refusing.port()) + "/api/electron/logger");
  auto before = logs.lines().size();
  ASSERT_TRUE(print(network_job(printer.port())).ok());
  // Unlike the counter above, this check accepts a "logger: " debug line from any target.
  EXPECT_TRUE(wait_until([&] {
    auto all = logs.lines();
    for (std::size_t j = before; j < all.size(); ++j)
      if (all[j].level == spdlog::level::debug && all[j].message.rfind("logger: ", 0) == 0) return true;
    return false;
  }));
  logging::set_level(spdlog::level::info);
}

namespace {

// Wraps `post_print_log` so `start_task` can track it. It returns true once the upload has
// finished, whatever happened to it, so `get()` tells only that it ended.
Task<bool> upload(std::shared_ptr<HttpClient> client, Json payload, Runtime* runtime) {
  co_await print::post_print_log(std::move(client), std::move(payload), runtime);
  co_return true;
}

}  // namespace

// The holding server answers nothing until `release`. Eight requests arriving while all eight
// uploads are unfinished shows they run side by side. Once the first eight are released,
// `max_uploads_in_flight` (256, per the message) more are held. The one upload past that bound is
// dropped with a single debug line and never reaches the server.
TEST_F(PrintJobs, UploadsRunSideBySideUpToTheirBound) {
  logging::set_level(spdlog::level::debug);
  HttpServer silent(Reply{.mode = Reply::Mode::hold});
  print::set_logger_url(silent.url("/api/electron/logger"));
  auto debug_lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : logs.lines())
      if (l.target == print_log_target && l.level == spdlog::level::debug) out.push_back(l.message);
    return out;
  };
  auto start = [&](std::size_t n) {
    std::vector<Started<bool>> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(start_task(rt, upload(app->state->web_client, Json{{"n", i}}, &rt)));
    return out;
  };

  // Eight records all reach an endpoint that has answered none of them.
  auto eight = start(8);
  ASSERT_TRUE(silent.wait_for_requests(8));
  for (auto& u : eight) EXPECT_FALSE(u.done());
  silent.release();
  for (auto& u : eight) EXPECT_TRUE(u.get());
  EXPECT_EQ(debug_lines(), std::vector<std::string>{});

  // Past the bound a record is dropped at once, with a debug line.
  auto many = start(print::max_uploads_in_flight + 1);
  // 256 connections held open at once take a while on a busy machine.
  ASSERT_TRUE(silent.wait_for_requests(8 + print::max_uploads_in_flight, std::chrono::seconds(90)));
  ASSERT_TRUE(wait_until([&] { return debug_lines().size() == 1; }));
  EXPECT_EQ(debug_lines()[0], "logger: 256 records in flight, this one is dropped");
  silent.release();
  for (auto& u : many) EXPECT_TRUE(u.get());
  // 8 from the first round plus exactly the bound. The dropped upload sent nothing.
  EXPECT_EQ(silent.request_count(), 8 + print::max_uploads_in_flight);
  EXPECT_EQ(debug_lines().size(), 1u);
  logging::set_level(spdlog::level::info);
}

// Two jobs on two printers run together. Each must post its own record, and `records(2)` also
// checks that no third appears.
TEST_F(PrintJobs, TwoJobsFinishingTogetherPostTwoRecords) {
  TcpPrinter a, b;
  auto first = start_task(rt, print::print_job(app, print::read_print_job(network_job(a.port())).value()));
  auto second = start_task(rt, print::print_job(app, print::read_print_job(network_job(b.port())).value()));
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(records(2).size(), 2u);
}
