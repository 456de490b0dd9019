// Error reports delivered to a real HTTP receiver on 127.0.0.1: envelopes,
// scrubbing on the wire, rate limits, the bounded queue, close, and crash
// reports of child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "http_server.hpp"
#include "report_setup.hpp"
#include "sandbox.hpp"
#include "sentry.hpp"
#include "tcp_printer.hpp"
#include "telemetry.hpp"
#include "telemetry_support.hpp"
#include "version.hpp"
#include "wait.hpp"

extern char** environ;

namespace halvi {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ManualSteadyClock;
using testing::parse_envelope;
using testing::Reply;

const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXNpZ25hdHVyZQ";
const std::string auth_value = "SECRETKEY123";
const std::string secret = "https://pos.halvi.example/?halviAuthKey=" + auth_value + "&page=2 " + jwt;
const std::string scrubbed_secret = "https://pos.halvi.example/?halviAuthKey=[Filtered]&page=2 [jwt]";
const std::string machine_id(64, 'b');

AppIdentity identity() {
  auto id = build_identity();
  EXPECT_TRUE(id.ok());
  return id.value();
}

std::string dsn_for(const HttpServer& server) {
  return "http://pubkey@127.0.0.1:" + std::to_string(server.port()) + "/prefix/42";
}

void expect_clean(const std::string& raw) {
  EXPECT_EQ(raw.find(auth_value), std::string::npos) << raw;
  EXPECT_EQ(raw.find(jwt), std::string::npos) << raw;
  EXPECT_EQ(raw.find("session="), std::string::npos) << raw;
}

void expect_envelope_request(const testing::RecordedRequest& req) {
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/prefix/api/42/envelope/");
  EXPECT_EQ(req.header("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(req.header("user-agent"), halvi::testing::app_user_agent);
  EXPECT_EQ(req.header("x-sentry-auth"), "Sentry sentry_version=7, sentry_client=halvi.native/" +
                                             halvi::testing::app_version + ", sentry_key=pubkey");
}

// A DSN whose port refuses connections.
std::string unreachable_dsn(const testing::RefusingPort& refusing) {
  return "http://pubkey@127.0.0.1:" + std::to_string(refusing.port()) + "/prefix/42";
}

class TelemetryPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { telemetry::reset_report_times(); }
  void TearDown() override {
    telemetry::close();
    telemetry::reset_report_times();
  }
  testing::Sandbox sandbox_;
  HttpServer server_;
};

TEST_F(TelemetryPeerTest, ReportsArriveScrubbedWithScopeAndTags) {
  ASSERT_TRUE(telemetry::init(identity(), dsn_for(server_), sandbox_.folders()).ok());
  telemetry::set_user(machine_id);
  telemetry::set_tag("pos", "beta");
  telemetry::add_breadcrumb("navigation", "loaded " + secret);
  telemetry::report("print-failed", "Print failed (network): " + secret,
                    std::pair<std::string, std::string>{"printer_type", "network"});
  Json event = {{"level", "error"},
                {"exception", {{"values", {{{"type", "std::runtime_error"}, {"value", "upload failed: " + secret}}}}}},
                {"request",
                 {{"method", "GET"},
                  {"url", "https://pos.halvi.example/orders?halviAuthKey=" + auth_value},
                  {"query_string", "halviAuthKey=" + auth_value},
                  {"cookies", "session=" + auth_value},
                  {"headers", {{"Cookie", "session=" + auth_value}, {"Accept", "text/html"}}}}}};
  ASSERT_TRUE(telemetry::client()->capture_event(event).has_value());
  telemetry::close();

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    expect_envelope_request(req);
    expect_clean(req.body);
    auto env = parse_envelope(req.body);
    ASSERT_TRUE(env.event.is_object()) << req.body;
    EXPECT_EQ(env.header["event_id"], env.event["event_id"]);
    EXPECT_EQ(env.item["length"], env.payload.size());
    EXPECT_EQ(env.event["release"], halvi::testing::app_release);
    EXPECT_EQ(env.event["environment"], "production");
    EXPECT_EQ(env.event["platform"], "native");
    EXPECT_EQ(env.event["user"], (Json{{"id", machine_id}}));
    EXPECT_EQ(env.event["tags"]["pos"], "beta");
    ASSERT_EQ(env.event["breadcrumbs"]["values"].size(), 1u);
    EXPECT_EQ(env.event["breadcrumbs"]["values"][0]["message"], "loaded " + scrubbed_secret);
  }
  Json report = parse_envelope(requests[0].body).event;
  EXPECT_EQ(report["level"], "warning");
  EXPECT_EQ(report["message"]["formatted"], "Print failed (network): " + scrubbed_secret);
  EXPECT_EQ(report["tags"], (Json{{"kind", "print-failed"}, {"pos", "beta"}, {"printer_type", "network"}}));

  Json error = parse_envelope(requests[1].body).event;
  EXPECT_EQ(error["tags"], (Json{{"pos", "beta"}}));
  EXPECT_EQ(error["exception"]["values"][0]["value"], "upload failed: " + scrubbed_secret);
  EXPECT_EQ(
      error["request"],
      (Json{{"method", "GET"}, {"url", "https://pos.halvi.example/orders"}, {"headers", {{"Accept", "text/html"}}}}));
}

TEST_F(TelemetryPeerTest, EmptyDsnSendsNothing) {
  ASSERT_TRUE(telemetry::init(identity(), "", sandbox_.folders()).ok());
  telemetry::set_user(machine_id);
  telemetry::report("print-failed", "x");
  EXPECT_FALSE(telemetry::client()->capture_message("y", sentry::Level::error).has_value());
  telemetry::close();
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(TelemetryPeerTest, CloseSendsWhatIsQueued) {
  server_.set_reply(Reply{.delay = 100ms});
  ASSERT_TRUE(telemetry::init(identity(), dsn_for(server_), sandbox_.folders()).ok());
  for (int i = 0; i < 5; ++i) telemetry::report("kind-" + std::to_string(i), "queued " + std::to_string(i));
  telemetry::close();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(parse_envelope(requests[static_cast<std::size_t>(i)].body).event["message"]["formatted"],
              "queued " + std::to_string(i));
}

TEST_F(TelemetryPeerTest, CloseGivesUpOnAServerThatNeverAnswers) {
  server_.set_reply(Reply{.mode = Reply::Mode::never});
  ASSERT_TRUE(telemetry::init(identity(), dsn_for(server_), sandbox_.folders()).ok());
  telemetry::report("print-failed", "stuck");
  telemetry::report("mqtt-down-10min", "behind it");
  ASSERT_TRUE(server_.wait_for_requests(1));
  auto start = std::chrono::steady_clock::now();
  telemetry::close();
  // Liveness only: bounded by the shutdown wait, far below this guard.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(server_.request_count(), 1u);
}

sentry::Options direct_options(const HttpServer& server) {
  auto o = telemetry::client_options(identity(), dsn_for(server), Folders{});
  o.crash_folder.reset();
  o.install_crash_handlers = false;
  return o;
}

TEST_F(TelemetryPeerTest, AFullQueueDropsTheNewest) {
  server_.queue_reply(Reply{.mode = Reply::Mode::hold});
  auto o = direct_options(server_);
  o.queue_capacity = 3;
  auto client = sentry::Client::create(std::move(o));
  ASSERT_TRUE(client.ok());
  auto& c = *client;
  ASSERT_TRUE(c->capture_message("1", sentry::Level::error).has_value());
  ASSERT_TRUE(server_.wait_for_requests(1));  // in flight, queue empty again
  for (int i = 2; i <= 6; ++i)
    EXPECT_EQ(c->capture_message(std::to_string(i), sentry::Level::error).has_value(), i <= 4) << i;
  server_.release();
  ASSERT_TRUE(c->flush(20s));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(parse_envelope(requests[i].body).event["message"]["formatted"], std::to_string(i + 1));
  c->close();
}

struct LimitRow {
  std::string name;
  Reply reply;
  std::optional<std::chrono::seconds> held;
};

TEST_F(TelemetryPeerTest, RateLimitsHoldLaterReportsBack) {
  const std::vector<LimitRow> rows = {
      {"429 Retry-After", Reply{.status = 429, .headers = {{"Retry-After", "60"}}}, 60s},
      {"429 alone", Reply{.status = 429}, 60s},
      {"200 rate-limit header", Reply{.status = 200, .headers = {{"X-Sentry-Rate-Limits", "120:error:key"}}}, 120s},
      {"429 all categories", Reply{.status = 429, .headers = {{"X-Sentry-Rate-Limits", "30::organization"}}}, 30s},
      {"other category", Reply{.status = 200, .headers = {{"X-Sentry-Rate-Limits", "600:transaction:key"}}},
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server;
    server.queue_reply(row.reply);
    ManualSteadyClock clock;
    auto client = sentry::Client::create(direct_options(server));
    ASSERT_TRUE(client.ok());
    auto& c = *client;
    ASSERT_TRUE(c->capture_message("first", sentry::Level::error).has_value());
    ASSERT_TRUE(c->flush(20s));
    ASSERT_EQ(server.request_count(), 1u);
    auto wait = row.held.value_or(1s);
    clock.advance(wait - 1s);
    EXPECT_EQ(c->capture_message("during", sentry::Level::error).has_value(), !row.held);
    ASSERT_TRUE(c->flush(20s));
    EXPECT_EQ(server.request_count(), row.held ? 1u : 2u);
    clock.advance(1s);
    EXPECT_TRUE(c->capture_message("after", sentry::Level::error).has_value());
    ASSERT_TRUE(c->flush(20s));
    EXPECT_EQ(server.request_count(), row.held ? 2u : 3u);
    c->close();
  }
}

TEST_F(TelemetryPeerTest, ReportsQueuedBeforeA429AreHeldBackToo) {
  server_.queue_reply(Reply{.status = 429, .headers = {{"Retry-After", "60"}}, .mode = Reply::Mode::hold});
  ManualSteadyClock clock;
  auto client = sentry::Client::create(direct_options(server_));
  ASSERT_TRUE(client.ok());
  auto& c = *client;
  ASSERT_TRUE(c->capture_message("first", sentry::Level::error).has_value());
  ASSERT_TRUE(server_.wait_for_requests(1));
  ASSERT_TRUE(c->capture_message("queued behind it", sentry::Level::error).has_value());
  server_.release();
  ASSERT_TRUE(c->flush(20s));
  EXPECT_EQ(server_.request_count(), 1u);
  c->close();
}

// ---------------------------------------------------------------- child processes

struct ChildResult {
  bool signalled = false;
  int signal = 0;
  int exit_code = -1;
};

ChildResult run_helper(const std::string& mode, const std::string& dsn, const std::filesystem::path& folder) {
  std::string exe = std::string(HALVI_TEST_HELPER_DIR) + "/telemetry_crash_helper";
  std::vector<std::string> args = {exe, mode, dsn, folder.string(), machine_id, secret};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  EXPECT_EQ(rc, 0) << "spawning " << exe;
  ChildResult out;
  if (rc != 0) return out;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.signalled = WIFSIGNALED(status);
  if (out.signalled) out.signal = WTERMSIG(status);
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

struct CrashRow {
  std::string mode;
  int signal;
  std::string type;
};

TEST_F(TelemetryPeerTest, FatalSignalsLeaveAReportThatTheNextStartSends) {
  const std::vector<CrashRow> rows = {
      {"raise-segv", SIGSEGV, "SIGSEGV"}, {"fault", SIGSEGV, "SIGSEGV"},   {"abort", SIGABRT, "SIGABRT"},
      {"raise-bus", SIGBUS, "SIGBUS"},    {"raise-fpe", SIGFPE, "SIGFPE"}, {"raise-ill", SIGILL, "SIGILL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    testing::Sandbox sandbox;
    HttpServer server;
    auto folders = sandbox.folders();
    ASSERT_TRUE(folders.data);
    ChildResult child = run_helper(row.mode, dsn_for(server), *folders.data);
    ASSERT_TRUE(child.signalled) << "exit code " << child.exit_code;
    EXPECT_EQ(child.signal, row.signal);
    EXPECT_EQ(server.request_count(), 0u);

    auto pending = sentry::Client::pending_crash_reports(*folders.data);
    ASSERT_EQ(pending.size(), 1u);
    expect_clean(testing::Sandbox::read_file(pending[0]));

    // Nobody to send it to: the report stays for a later start.
    testing::RefusingPort refusing;
    ASSERT_TRUE(telemetry::init(identity(), unreachable_dsn(refusing), folders).ok());
    telemetry::close();
    EXPECT_EQ(sentry::Client::pending_crash_reports(*folders.data).size(), 1u);

    ASSERT_TRUE(telemetry::init(identity(), dsn_for(server), folders).ok());
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_TRUE(testing::wait_until([&] { return sentry::Client::pending_crash_reports(*folders.data).empty(); }));
    telemetry::close();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    expect_envelope_request(requests[0]);
    expect_clean(requests[0].body);
    auto env = parse_envelope(requests[0].body);
    const Json& e = env.event;
    ASSERT_TRUE(e.is_object()) << requests[0].body;
    EXPECT_EQ(env.header["event_id"], e["event_id"]);
    EXPECT_TRUE(env.header.contains("sent_at"));
    EXPECT_EQ(e["level"], "fatal");
    EXPECT_EQ(e["exception"]["values"][0]["type"], row.type);
    EXPECT_EQ(e["exception"]["values"][0]["mechanism"]["handled"], false);
    EXPECT_EQ(e["exception"]["values"][0]["mechanism"]["meta"]["signal"]["number"], row.signal);
    EXPECT_TRUE(e["timestamp"].is_number());
    EXPECT_EQ(e["release"], halvi::testing::app_release);
    EXPECT_EQ(e["environment"], "production");
    EXPECT_EQ(e["platform"], "native");
    EXPECT_EQ(e["user"], (Json{{"id", machine_id}}));
    EXPECT_EQ(e["tags"], (Json{{"pos", "beta"}}));
    ASSERT_EQ(e["breadcrumbs"]["values"].size(), 1u);
    EXPECT_EQ(e["breadcrumbs"]["values"][0]["message"], "loaded " + scrubbed_secret);
  }
}

TEST_F(TelemetryPeerTest, AnUncaughtExceptionIsSentBeforeTheProcessEnds) {
  auto folders = sandbox_.folders();
  ASSERT_TRUE(folders.data);
  ChildResult child = run_helper("throw", dsn_for(server_), *folders.data);
  ASSERT_TRUE(child.signalled) << "exit code " << child.exit_code;
  EXPECT_EQ(child.signal, SIGABRT);
  // Sent before the end, so nothing is left for the next start.
  EXPECT_TRUE(sentry::Client::pending_crash_reports(*folders.data).empty());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  expect_envelope_request(requests[0]);
  expect_clean(requests[0].body);
  const Json e = parse_envelope(requests[0].body).event;
  ASSERT_TRUE(e.is_object()) << requests[0].body;
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(e["exception"]["values"][0]["value"], "printer exploded: " + scrubbed_secret);
  EXPECT_EQ(e["exception"]["values"][0]["mechanism"]["handled"], false);
  EXPECT_EQ(e["user"], (Json{{"id", machine_id}}));
  EXPECT_EQ(e["tags"], (Json{{"pos", "beta"}}));
  EXPECT_EQ(e["breadcrumbs"]["values"][0]["message"], "loaded " + scrubbed_secret);
}

}  // namespace
}  // namespace halvi
