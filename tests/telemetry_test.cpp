// Scrubbing, hooks, DSN and rate-limit parsing, event building and the
// per-kind throttle of error reports (no network: a recording transport).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "report_setup.hpp"
#include "sandbox.hpp"
#include "sentry.hpp"
#include "telemetry.hpp"
#include "telemetry_support.hpp"
#include "version.hpp"

namespace halvi {
namespace {

using namespace std::chrono_literals;
using testing::ManualSteadyClock;
using testing::RecordingTransport;

const std::string jwt41 = "aaaaaaaaaaaaa.bbbbbbbbbbbbb.ccccccccccccc";  // 41 bytes
const std::string jwt40 = "aaaaaaaaaaaaa.bbbbbbbbbbbbb.cccccccccccc";   // 40 bytes
const std::string nbsp = "\u00a0";
const std::string ideographic_space = "\u3000";

struct ScrubCase {
  std::string input;
  std::string expected;
};

TEST(Scrub, Table) {
  ASSERT_EQ(jwt41.size(), 41u);
  ASSERT_EQ(jwt40.size(), 40u);
  const std::vector<ScrubCase> cases = {
      {"", ""},
      {"nothing to hide here", "nothing to hide here"},
      // Key pass.
      {"https://pos.halvi.example/?halviAuthKey=", "https://pos.halvi.example/?halviAuthKey=[Filtered]"},
      {"?halviAuthKey=abc123&page=2", "?halviAuthKey=[Filtered]&page=2"},
      {"?HALVIAUTHKEY=abc123&page=2", "?HALVIAUTHKEY=abc123&page=2"},
      {"?halviauthkey=abc123", "?halviauthkey=abc123"},
      {"a halviAuthKey=x b halviAuthKey=y", "a halviAuthKey=[Filtered] b halviAuthKey=[Filtered]"},
      {R"({"u":"halviAuthKey=abc"})", R"({"u":"halviAuthKey=[Filtered]"})"},
      {"'halviAuthKey=abc'", "'halviAuthKey=[Filtered]'"},
      {"halviAuthKey=abc" + nbsp + "rest", "halviAuthKey=[Filtered]" + nbsp + "rest"},
      {"halviAuthKey=abc" + ideographic_space + "x", "halviAuthKey=[Filtered]" + ideographic_space + "x"},
      {"halviAuthKey=abc\tx", "halviAuthKey=[Filtered]\tx"},
      {"halviAuthKey=&x=1", "halviAuthKey=[Filtered]&x=1"},
      {"halviAuthKey=halviAuthKey=x", "halviAuthKey=[Filtered]"},
      {"halviAuthKey=a,b c", "halviAuthKey=[Filtered] c"},
      {"\xff\xfe halviAuthKey=\xff"
       "ab c",
       "\xff\xfe halviAuthKey=[Filtered] c"},
      {"halviAuthKey=" + jwt41 + " tail", "halviAuthKey=[Filtered] tail"},
      // Token pass.
      {"a " + jwt41 + " b", "a [jwt] b"},
      {"a " + jwt40 + " b", "a " + jwt40 + " b"},
      {jwt41, "[jwt]"},
      {jwt41 + ", next", "[jwt], next"},
      {"token=" + jwt41, "token=" + jwt41},
      {"Bearer:" + jwt41, "Bearer:" + jwt41},
      {"Authorization: Bearer " + jwt41, "Authorization: Bearer [jwt]"},
      {"\"" + jwt41 + "\"", "\"[jwt]\""},
      {"'" + jwt41 + "'", "'[jwt]'"},
      {jwt41 + nbsp + "x", "[jwt]" + nbsp + "x"},
      {"aaaaaaaaaa.bbbbbbbbbb.cccccccccc.dddddddddd", "aaaaaaaaaa.bbbbbbbbbb.cccccccccc.dddddddddd"},
      {"aaaaaaaaaaaaaaaaaaaa..bbbbbbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaaaaaa..bbbbbbbbbbbbbbbbbbbb"},
      {".aaaaaaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbbbbbb", ".aaaaaaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbbbbbb"},
      {"aaaaaaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbbbbbb.", "aaaaaaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbbbbbb."},
      {"aaaaaaaaaaa+a.bbbbbbbbbbbbb.ccccccccccccc", "aaaaaaaaaaa+a.bbbbbbbbbbbbb.ccccccccccccc"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-nat_ure", "[jwt]"},
      {"a,,b  c", "a,,b  c"},
      {jwt41 + " " + jwt41, "[jwt] [jwt]"},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry::scrub(c.input), c.expected) << "input: " << c.input;
}

TEST(Scrub, LargeTexts) {
  std::string words;
  for (int i = 0; i < 100000; ++i) words += "word, ";
  EXPECT_EQ(telemetry::scrub(words), words);
  std::string token = std::string(1 << 20, 'x') + ".y.z";
  EXPECT_EQ(telemetry::scrub("a " + token + " b"), "a [jwt] b");
  std::string keys;
  for (int i = 0; i < 10000; ++i) keys += "halviAuthKey=v&";
  std::string filtered;
  for (int i = 0; i < 10000; ++i) filtered += "halviAuthKey=[Filtered]&";
  EXPECT_EQ(telemetry::scrub(keys), filtered);
}

TEST(RedactJwt, Table) {
  const std::vector<ScrubCase> cases = {
      {"", ""},
      {" ", " "},
      {jwt41, "[jwt]"},
      {jwt41 + ",\" ", "[jwt],\" "},
      {jwt41 + nbsp, "[jwt]" + nbsp},
      {jwt40 + " ", jwt40 + " "},
      {"=" + jwt41, "=" + jwt41},
      {jwt41 + "x ", "[jwt] "},  // still three parts of the alphabet, 42 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry::redact_jwt(c.input), c.expected) << "input: " << c.input;
}

TEST(Hooks, BeforeSendScrubsMessageExceptionsAndRequest) {
  Json event = {
      {"message", {{"formatted", "failed with halviAuthKey=s3cret"}}},
      {"exception",
       {{"values",
         {{{"type", "std::runtime_error"}, {"value", "token " + jwt41}},
          {{"type", "X"}},
          {{"type", "Y"}, {"value", "halviAuthKey=k&z=1"}}}}}},
      {"request",
       {{"method", "GET"},
        {"url", "https://pos.halvi.example/orders?halviAuthKey=s3cret#frag"},
        {"query_string", "halviAuthKey=s3cret"},
        {"cookies", "session=abc"},
        {"headers", {{"Cookie", "session=abc"}, {"User-Agent", halvi::testing::app_user_agent}}},
        {"data", "Bearer " + jwt41}}},
      {"tags", {{"pos", "beta"}}},
  };
  Json expected = {
      {"message", {{"formatted", "failed with halviAuthKey=[Filtered]"}}},
      {"exception",
       {{"values",
         {{{"type", "std::runtime_error"}, {"value", "token [jwt]"}},
          {{"type", "X"}},
          {{"type", "Y"}, {"value", "halviAuthKey=[Filtered]&z=1"}}}}}},
      {"request",
       {{"method", "GET"},
        {"url", "https://pos.halvi.example/orders"},
        {"headers", {{"User-Agent", halvi::testing::app_user_agent}}},
        {"data", "Bearer [jwt]"}}},
      {"tags", {{"pos", "beta"}}},
  };
  EXPECT_EQ(telemetry::before_send(event), expected);
}

// Cookies go out of a request's headers in both forms a report may carry
// them (an object, or a list of name/value pairs), whatever the case; other
// headers stay as they were.
TEST(Hooks, BeforeSendDropsCookieHeadersInBothForms) {
  const Json agent = halvi::testing::app_user_agent;
  struct Case {
    const char* what;
    Json headers;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"object", {{"Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"User-Agent", agent}}, {{"User-Agent", agent}}},
      {"object, other case", {{"set-cookie", "b=2"}, {"SET-COOKIE", "c=3"}, {"Accept", "*/*"}}, {{"Accept", "*/*"}}},
      {"pairs", Json::array({{"Set-Cookie", "b=2"}, {"cookie", "a=1"}, {"User-Agent", agent}, {"Set-Cookie", "c=3"}}),
       Json::array({{"User-Agent", agent}})},
  };
  for (const auto& c : cases) {
    Json event = {{"request", {{"headers", c.headers}}}};
    Json out = telemetry::before_send(event);
    EXPECT_EQ(out["request"]["headers"], c.expected) << c.what;
  }
}

TEST(Hooks, BeforeSendKeepsEventsWithoutThoseParts) {
  for (const Json& event : {Json::object(), Json{{"level", "error"}}, Json{{"message", "plain halviAuthKey=x"}},
                            Json{{"logentry", {{"message", "a %s"}, {"params", {"halviAuthKey=x"}}}}}}) {
    Json out = telemetry::before_send(event);
    ASSERT_TRUE(out.is_object());
    EXPECT_EQ(dump_compact(out).find("halviAuthKey=x"), std::string::npos) << dump_compact(out);
    EXPECT_EQ(out.size(), event.size());
  }
}

TEST(Hooks, BeforeBreadcrumbScrubsMessage) {
  Json crumb = {{"category", "navigation"},
                {"message", "open ?halviAuthKey=abc&x=1"},
                {"data", {{"url", "https://pos.halvi.example/?halviAuthKey=abc"}, {"status", 200}}}};
  Json out = telemetry::before_breadcrumb(crumb);
  EXPECT_EQ(out["message"], "open ?halviAuthKey=[Filtered]&x=1");
  EXPECT_EQ(out["data"]["url"], "https://pos.halvi.example/?halviAuthKey=[Filtered]");
  EXPECT_EQ(out["data"]["status"], 200);
  EXPECT_EQ(out["category"], "navigation");
  Json no_message = {{"category", "x"}};
  EXPECT_EQ(telemetry::before_breadcrumb(no_message), no_message);
}

// ---------------------------------------------------------------- DSN

struct DsnCase {
  std::string text;
  std::string scheme, key, secret, host;
  std::uint16_t port;
  std::string path, project, url;
};

TEST(Dsn, ValidTable) {
  const std::vector<DsnCase> cases = {
      {"https://abc@o1.ingest.example.com/42", "https", "abc", "", "o1.ingest.example.com", 443, "", "42",
       "https://o1.ingest.example.com:443/api/42/envelope/"},
      {"http://pub:sec@127.0.0.1:9000/prefix/7", "http", "pub", "sec", "127.0.0.1", 9000, "/prefix", "7",
       "http://127.0.0.1:9000/prefix/api/7/envelope/"},
      {"https://abc@host/a/b/99/", "https", "abc", "", "host", 443, "/a/b", "99",
       "https://host:443/a/b/api/99/envelope/"},
      {"http://k@[::1]:8080/3", "http", "k", "", "[::1]", 8080, "", "3", "http://[::1]:8080/api/3/envelope/"},
      {"HTTP://k@h/1", "http", "k", "", "h", 80, "", "1", "http://h:80/api/1/envelope/"},
  };
  for (const auto& c : cases) {
    auto dsn = sentry::parse_dsn(c.text);
    ASSERT_TRUE(dsn.ok()) << c.text << ": " << dsn.error();
    EXPECT_EQ(dsn->scheme, c.scheme) << c.text;
    EXPECT_EQ(dsn->public_key, c.key) << c.text;
    EXPECT_EQ(dsn->secret_key, c.secret) << c.text;
    EXPECT_EQ(dsn->host, c.host) << c.text;
    EXPECT_EQ(dsn->port, c.port) << c.text;
    EXPECT_EQ(dsn->path, c.path) << c.text;
    EXPECT_EQ(dsn->project_id, c.project) << c.text;
    EXPECT_EQ(dsn->envelope_url(), c.url) << c.text;
  }
}

TEST(Dsn, AuthHeader) {
  auto plain = sentry::parse_dsn("https://pubkey@h/1");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(
      plain->auth_header("halvi.native/" + halvi::testing::app_version),
      "Sentry sentry_version=7, sentry_client=halvi.native/" + halvi::testing::app_version + ", sentry_key=pubkey");
  auto with_secret = sentry::parse_dsn("https://pubkey:sec@h/1");
  ASSERT_TRUE(with_secret.ok());
  EXPECT_EQ(with_secret->auth_header("c/1"),
            "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pubkey, sentry_secret=sec");
}

TEST(Dsn, InvalidTable) {
  for (const char* text :
       {"", "not a dsn", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@/1", "https://k@h", "https://k@h/",
        "https://k@h:0/1", "https://k@h:99999/1", "https://k@h:abc/1", "https://k@h:/1", "https://k@h/1?x=y",
        "https://k@h/1#f", "https://k@[::1/1", "https://k@h /1", "https://k@h/1\n"}) {
    auto dsn = sentry::parse_dsn(text);
    ASSERT_FALSE(dsn.ok()) << text;
    EXPECT_TRUE(dsn.error().starts_with("invalid error-report DSN: ")) << dsn.error();
  }
}

// ---------------------------------------------------------------- rate limits

struct LimitCase {
  std::string name;
  long status;
  HttpHeaders headers;
  std::string category;
  std::optional<std::chrono::milliseconds> held;  // how long `category` is held back
};

TEST(RateLimits, Table) {
  const std::vector<LimitCase> cases = {
      {"error category", 200, {{"x-sentry-rate-limits", "60:error:organization"}}, "error", 60s},
      {"other category only", 200, {{"x-sentry-rate-limits", "60:transaction:key"}}, "error", std::nullopt},
      {"empty categories = all", 200, {{"x-sentry-rate-limits", "60::organization"}}, "error", 60s},
      {"unknown categories ignored", 200, {{"x-sentry-rate-limits", "60:bogus;weird:key"}}, "error", std::nullopt},
      {"longest wins", 200, {{"x-sentry-rate-limits", "30:error;transaction:key, 120:error:org"}}, "error", 120s},
      {"spaces ignored, fraction", 200, {{"x-sentry-rate-limits", " 2.5 : error : key "}}, "error", 2500ms},
      {"capped at a day", 200, {{"x-sentry-rate-limits", "999999:error:key"}}, "error", 24h},
      {"429 retry-after", 429, {{"retry-after", "17"}}, "error", 17s},
      {"429 unreadable retry-after", 429, {{"retry-after", "soon"}}, "error", 60s},
      {"429 alone", 429, {}, "error", 60s},
      {"429: rate-limit header wins",
       429,
       {{"x-sentry-rate-limits", "5:error:key"}, {"retry-after", "100"}},
       "error",
       5s},
      {"retry-after without 429", 200, {{"retry-after", "100"}}, "error", std::nullopt},
      {"plain 200", 200, {}, "error", std::nullopt},
      {"500", 500, {}, "error", std::nullopt},
  };
  auto now = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    sentry::RateLimits limits;
    limits.update(HttpResponse{c.status, c.headers, ""}, now);
    if (!c.held) {
      EXPECT_FALSE(limits.limited(c.category, now)) << c.name;
      continue;
    }
    EXPECT_TRUE(limits.limited(c.category, now)) << c.name;
    EXPECT_TRUE(limits.limited(c.category, now + *c.held - 1ms)) << c.name;
    EXPECT_FALSE(limits.limited(c.category, now + *c.held)) << c.name;
  }
}

// ---------------------------------------------------------------- events

sentry::Options recording_options(RecordingTransport& rec) {
  auto identity = build_identity();
  EXPECT_TRUE(identity.ok());
  auto o = telemetry::client_options(identity.value(), "http://pubkey@127.0.0.1:9/1", Folders{});
  o.crash_folder.reset();
  o.install_crash_handlers = false;
  o.transport = rec.transport();
  return o;
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    telemetry::reset_report_times();
    ASSERT_TRUE(telemetry::init(recording_options(rec_)).ok());
  }
  void TearDown() override {
    telemetry::close();
    telemetry::reset_report_times();
  }
  std::vector<Json> sent() {
    if (auto c = telemetry::client()) {
      EXPECT_TRUE(c->flush(10s));
    }
    return rec_.events();
  }
  std::size_t sent_of_kind(const std::string& kind) {
    std::size_t n = 0;
    for (const auto& e : sent())
      if (e["tags"]["kind"] == kind) ++n;
    return n;
  }
  RecordingTransport rec_;
};

TEST_F(TelemetryTest, ReportBuildsAScrubbedWarningWithScopeAndTags) {
  telemetry::set_user(std::string(64, 'a'));
  telemetry::set_tag("pos", "beta");
  telemetry::add_breadcrumb("navigation", "went to ?halviAuthKey=zz");
  telemetry::report("print-failed", "Print failed (network): halviAuthKey=zz " + jwt41,
                    std::pair<std::string, std::string>{"printer_type", "network"});
  telemetry::close();
  auto envelopes = rec_.envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  auto env = testing::parse_envelope(envelopes[0]);
  const Json& e = env.event;
  ASSERT_TRUE(e.is_object()) << envelopes[0];
  EXPECT_TRUE(std::regex_match(e["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(env.header["event_id"], e["event_id"]);
  EXPECT_EQ(env.header["dsn"], "http://pubkey@127.0.0.1:9/1");
  EXPECT_TRUE(std::regex_match(env.header["sent_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(env.item["type"], "event");
  EXPECT_EQ(env.item["length"], env.payload.size());
  EXPECT_TRUE(
      std::regex_match(e["timestamp"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(e["platform"], "native");
  EXPECT_EQ(e["level"], "warning");
  EXPECT_EQ(e["release"], halvi::testing::app_release);
  EXPECT_EQ(e["environment"], "production");
  EXPECT_EQ(e["message"]["formatted"], "Print failed (network): halviAuthKey=[Filtered] [jwt]");
  EXPECT_EQ(e["user"], (Json{{"id", std::string(64, 'a')}}));
  EXPECT_EQ(e["tags"], (Json{{"kind", "print-failed"}, {"pos", "beta"}, {"printer_type", "network"}}));
  ASSERT_EQ(e["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(e["breadcrumbs"]["values"][0]["message"], "went to ?halviAuthKey=[Filtered]");
  EXPECT_EQ(e["sdk"]["version"], halvi::testing::app_version);
}

TEST_F(TelemetryTest, ThePushedScopeStaysWithItsReport) {
  telemetry::set_tag("pos", "beta");
  telemetry::report("mqtt-login-refused", "Order connection login was refused");
  telemetry::client()->capture_message("other", sentry::Level::error);
  auto events = sent();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["tags"], (Json{{"kind", "mqtt-login-refused"}, {"pos", "beta"}}));
  EXPECT_EQ(events[1]["tags"], (Json{{"pos", "beta"}}));
}

struct ThrottleStep {
  std::chrono::milliseconds at;  // since the start
  std::string kind;
  bool sent;
};

TEST_F(TelemetryTest, ThrottleTable) {
  ManualSteadyClock clock;
  const std::vector<ThrottleStep> steps = {
      {0ms, "print-failed", true},
      {599'000ms, "print-failed", false},
      {599'000ms, "mqtt-down-10min", true},
      {599'999ms, "print-failed", false},
      {600'000ms, "print-failed", true},
      {1'199'999ms, "print-failed", false},  // counts from the last report sent
      {1'200'000ms, "print-failed", true},
      {1'199'000ms, "mqtt-down-10min", true},
      {1'100'000ms, "mqtt-down-10min", false},  // clock before the stored time
  };
  std::size_t expected = 0;
  for (const auto& step : steps) {
    clock.set(clock.start() + step.at);
    telemetry::report(step.kind, "message " + std::to_string(step.at.count()));
    if (step.sent) ++expected;
    EXPECT_EQ(sent().size(), expected) << step.kind << " at " << step.at.count() << " ms";
  }
}

TEST_F(TelemetryTest, TwoThreadsReportingOneKindSendOne) {
  constexpr int rounds = 50;
  for (int round = 0; round < rounds; ++round) {
    telemetry::reset_report_times();
    std::barrier sync(2);
    auto body = [&] {
      sync.arrive_and_wait();
      telemetry::report("print-failed", "race " + std::to_string(round));
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
  }
  EXPECT_EQ(sent_of_kind("print-failed"), static_cast<std::size_t>(rounds));
}

TEST_F(TelemetryTest, NoClientRecordsNothing) {
  ManualSteadyClock clock;
  telemetry::close();
  telemetry::report("print-failed", "dropped: no client");
  auto identity = build_identity();
  ASSERT_TRUE(telemetry::init(identity.value(), "", Folders{}).ok());
  EXPECT_FALSE(telemetry::enabled());
  telemetry::report("print-failed", "dropped: disabled client");
  ASSERT_TRUE(telemetry::init(recording_options(rec_)).ok());
  telemetry::report("print-failed", "the first after start");  // same moment, still passes
  auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"]["formatted"], "the first after start");
}

TEST(Client, BreadcrumbsKeepTheLastHundredOldestFirst) {
  RecordingTransport rec;
  auto client = sentry::Client::create(recording_options(rec));
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 105; ++i) (*client)->add_breadcrumb(Json{{"message", std::to_string(i)}});
  ASSERT_TRUE((*client)->capture_message("x", sentry::Level::error).has_value());
  (*client)->close();
  auto events = rec.events();
  ASSERT_EQ(events.size(), 1u);
  const Json& values = events[0]["breadcrumbs"]["values"];
  ASSERT_EQ(values.size(), 100u);
  EXPECT_EQ(values.front()["message"], "5");
  EXPECT_EQ(values.back()["message"], "104");
  EXPECT_TRUE(values.front().contains("timestamp"));
}

TEST(Client, HooksSeeEveryEventAndBreadcrumbAndMayDrop) {
  RecordingTransport rec;
  auto o = recording_options(rec);
  std::atomic<int> sends{0}, crumbs{0};
  o.before_send = [&](Json e) -> Json {
    ++sends;
    if (e["message"]["formatted"] == "drop me") return nullptr;
    e["tags"]["seen"] = "yes";
    return e;
  };
  o.before_breadcrumb = [&](Json b) -> Json {
    ++crumbs;
    if (b["message"] == "drop me") return nullptr;
    return b;
  };
  auto client = sentry::Client::create(std::move(o));
  ASSERT_TRUE(client.ok());
  auto& c = *client;
  c->add_breadcrumb(Json{{"message", "keep"}});
  c->add_breadcrumb(Json{{"message", "drop me"}});
  EXPECT_FALSE(c->capture_message("drop me", sentry::Level::error).has_value());
  EXPECT_TRUE(c->capture_message("keep", sentry::Level::info).has_value());
  c->close();
  EXPECT_EQ(sends, 2);
  EXPECT_EQ(crumbs, 2);
  auto events = rec.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["tags"]["seen"], "yes");
  EXPECT_EQ(events[0]["breadcrumbs"]["values"].size(), 1u);
  EXPECT_FALSE(c->capture_message("after close", sentry::Level::info).has_value());
}

TEST(Client, EmptyDsnGivesADisabledClientThatChangesNothing) {
  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);
  std::terminate_handler terminate_before = std::get_terminate();
  testing::Sandbox sandbox;
  auto identity = build_identity();
  ASSERT_TRUE(telemetry::init(identity.value(), "", sandbox.folders()).ok());
  EXPECT_FALSE(telemetry::enabled());
  ASSERT_NE(telemetry::client(), nullptr);
  telemetry::set_user("u");
  telemetry::set_tag("pos", "beta");
  telemetry::report("print-failed", "nothing");
  EXPECT_FALSE(telemetry::client()->capture_message("x", sentry::Level::error).has_value());
  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(std::get_terminate(), terminate_before);
  EXPECT_FALSE(std::filesystem::exists(*sandbox.folders().data));
  telemetry::close();
}

TEST(Client, InvalidDsnFailsInitAndLeavesNoClient) {
  auto identity = build_identity();
  for (const char* dsn : {"not a dsn", "ftp://k@h/1", "https://h/1", "https://k@h"}) {
    auto status = telemetry::init(identity.value(), dsn, Folders{});
    ASSERT_FALSE(status.ok()) << dsn;
    EXPECT_TRUE(status.error().starts_with("invalid error-report DSN: ")) << status.error();
    EXPECT_EQ(telemetry::client(), nullptr);
  }
}

TEST(Client, EventIdsAreRandomLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = sentry::new_event_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace halvi
