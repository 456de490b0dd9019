// The order connection (connect, reuse, replacement, event loop) against a
// real mosquitto broker on loopback, with the application over a fake shell.
#include <gtest/gtest.h>

#include <regex>

#include "bridge_channels.hpp"
#include "mqtt.hpp"
#include "mqtt_broker.hpp"
#include "order_fixture.hpp"
#include "telemetry.hpp"
#include "telemetry_support.hpp"

using namespace halvi;
using namespace halvi::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* password = "pw-7f3a9c-secret";
constexpr const char* client_id = "halvi-cid";

Details details(std::uint16_t port, std::string pw = password, std::string topic = "c",
                std::vector<std::string> more = {"a", "c"}) {
  Details d;
  d.host = "mqtt://127.0.0.1:" + std::to_string(port) + "/";
  d.port = port;
  d.settings = Credentials{client_id, "pos", std::move(pw)};
  d.topic = std::move(topic);
  for (auto& t : more) d.subscribe.push_back(TopicRef{t});
  return d;
}

Json reply(const char* data) { return Json{{"data", data}, {"success", true}}; }
Json failure(const char* error) { return Json{{"error", error}, {"success", false}}; }

class OrderConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    mqtt::Timing t;
    t.backoff_unit = 50ms;
    mqtt::set_timing(t);
    telemetry::reset_report_times();
    sentry::Options options;
    options.dsn = "http://pubkey@127.0.0.1:9/1";
    options.transport = reports.transport();
    ASSERT_TRUE(telemetry::init(std::move(options)).ok());
  }
  void TearDown() override {
    telemetry::close();
    telemetry::reset_report_times();
    mqtt::set_timing({});
  }
  std::vector<Json> sent_of_kind(const std::string& kind) {
    if (auto c = telemetry::client()) {
      EXPECT_TRUE(c->flush(10s));
    }
    std::vector<Json> out;
    for (const auto& e : reports.events())
      if (e["tags"]["kind"] == kind) out.push_back(e);
    return out;
  }

  std::vector<Json> replies() { return OrderApp::events(*o.main, "connect-mqtt-reply"); }
  bool wait_replies(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    return wait_until([&] { return replies().size() >= n; }, timeout);
  }
  MqttSnapshot snapshot() { return mqtt::snapshot(o.app->state->orders.slot); }
  // The connection task in the slot has returned, so whatever it does after
  // its first result (the forced reload) is done.
  bool wait_task_ended() {
    return wait_until([&] {
      auto slot = o.app->state->orders.slot.try_lock();
      return slot && **slot && (**slot)->task.ended();
    });
  }
  std::size_t log_count(std::string_view target, spdlog::level::level_enum level, std::string_view message) {
    return logs.count(target, level, message);
  }
  std::vector<int> retry_delays() {
    static const std::regex pattern(R"(^mqtt: .*; retrying in (\d+)s$)");
    std::vector<int> out;
    for (auto& l : logs.lines()) {
      std::smatch m;
      if (l.target == "halvi_desktop_lib::mqtt" && std::regex_match(l.message, m, pattern))
        out.push_back(std::stoi(m[1]));
    }
    return out;
  }

  RecordingTransport reports;
  LogCapture logs;
  MosquittoBroker broker{{{"pos", password}}};
  OrderApp o;
};

}  // namespace

TEST_F(OrderConnection, ConnectAnswersConnectedThenAlreadyConnected) {
  broker.start();
  bridge::spawn_connect(o.app, o.main, details(broker.port()));
  ASSERT_TRUE(wait_replies(1));
  EXPECT_EQ(replies()[0], reply("connected"));

  auto snap = snapshot();
  EXPECT_TRUE(snap.connected);
  EXPECT_EQ(snap.topics, (std::vector<std::string>{"a", "c"}));
  // The tray line changes after the answer.
  ASSERT_TRUE(wait_until([&] { return !o.tray_history().empty(); }));
  EXPECT_EQ(o.tray_history(), (std::vector<std::string>{"Orders: connected"}));
  EXPECT_EQ(log_count("halvi_desktop_lib::mqtt", spdlog::level::info, "mqtt: connected to 127.0.0.1"), 1u);
  ASSERT_TRUE(broker.wait_for_log("halvi-cid 1 a"));
  ASSERT_TRUE(broker.wait_for_log("halvi-cid 1 c"));

  // The same details: no new connection and no new subscription.
  bridge::spawn_connect(o.app, o.main, details(broker.port()));
  ASSERT_TRUE(wait_replies(2));
  EXPECT_EQ(replies()[1], reply("already connected"));
  // A repeat that adds one topic subscribes that one alone.
  bridge::spawn_connect(o.app, o.main, details(broker.port(), password, "d", {"a"}));
  ASSERT_TRUE(wait_replies(3));
  EXPECT_EQ(replies()[2], reply("already connected"));
  ASSERT_TRUE(broker.wait_for_log("halvi-cid 1 d"));
  EXPECT_EQ(broker.log_count("halvi-cid 1 a"), 1u);
  EXPECT_EQ(broker.log_count("halvi-cid 1 c"), 1u);
  EXPECT_EQ(broker.log_count(" as halvi-cid ("), 1u);
  EXPECT_EQ(snapshot().topics, (std::vector<std::string>{"a", "c", "d"}));

  // Messages on the subscribed topics reach the POS page.
  EXPECT_EQ(broker.publish("d", R"({"z":1,"a":2})"), 0);
  ASSERT_TRUE(wait_until([&] { return !o.main_events("subscribe-mqtt-message").empty(); }));
  EXPECT_EQ(dump_compact(o.main_events("subscribe-mqtt-message")[0]),
            R"({"data":{"data":{"a":2,"z":1},"success":true,"topic":"d"},"success":true})");

  EXPECT_FALSE(logs.any_contains(password));
}

TEST_F(OrderConnection, IncompleteDetailsLeaveTheConnectionAlone) {
  broker.start();
  bridge::spawn_connect(o.app, o.main, details(broker.port()));
  ASSERT_TRUE(wait_replies(1));

  Details no_client = details(broker.port());
  no_client.settings.client_id = "";
  Details no_host = details(broker.port());
  no_host.host = "mqtt://";
  bridge::spawn_connect(o.app, o.main, no_client);
  bridge::spawn_connect(o.app, o.main, no_host);
  ASSERT_TRUE(wait_replies(3));
  EXPECT_EQ(replies()[1], failure("MQTT details are incomplete"));
  EXPECT_EQ(replies()[2], failure("MQTT details are incomplete"));
  EXPECT_EQ(log_count("halvi_desktop_lib::bridge", spdlog::level::warn, "connect-mqtt: MQTT details are incomplete"),
            2u);
  auto snap = snapshot();
  EXPECT_TRUE(snap.connected);
  EXPECT_EQ(snap.topics, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(broker.log_count(" as halvi-cid ("), 1u);
}

TEST_F(OrderConnection, AnotherPasswordReplacesTheConnection) {
  broker.start();
  bridge::spawn_connect(o.app, o.main, details(broker.port()));
  ASSERT_TRUE(wait_replies(1));
  ASSERT_EQ(replies()[0], reply("connected"));

  broker.set_users({{"pos", "second-password"}});
  ASSERT_TRUE(broker.wait_for_log("Reloading config"));
  bridge::spawn_connect(o.app, o.main, details(broker.port(), "second-password", "x", {}));
  ASSERT_TRUE(wait_replies(2));
  EXPECT_EQ(replies()[1], reply("connected"));
  // The new connection has its own topic set.
  EXPECT_EQ(snapshot().topics, (std::vector<std::string>{"x"}));
  // The old one said goodbye (or was taken over) and never came back.
  ASSERT_TRUE(wait_until([&] {
    return broker.log_count("Client halvi-cid disconnected.") + broker.log_count("closing old connection") >= 1;
  }));
  ASSERT_TRUE(broker.wait_for_log(" as halvi-cid (", 2));
  // No third login: a short look, long enough for a reconnect at the 50 ms back-off.
  EXPECT_TRUE(stays_true([&] { return broker.log_count(" as halvi-cid (") == 2; }, 500ms));
  EXPECT_TRUE(snapshot().connected);
  EXPECT_FALSE(logs.any_contains("second-password"));
  EXPECT_FALSE(logs.any_contains("task failed"));
  EXPECT_FALSE(logs.any_contains(password));
}

TEST_F(OrderConnection, RefusedLoginEndsTheTaskAndReloadsAtMostEveryThreeHours) {
  ManualSteadyClock clock;
  broker.start();
  bridge::spawn_connect(o.app, o.main, details(broker.port(), "wrong"));
  ASSERT_TRUE(wait_replies(1));
  EXPECT_EQ(replies()[0], failure("Order connection login was refused"));
  EXPECT_EQ(log_count("halvi_desktop_lib::mqtt", spdlog::level::warn, "mqtt: login refused, waiting for new details"),
            1u);
  EXPECT_EQ(
      log_count("halvi_desktop_lib::bridge", spdlog::level::warn, "connect-mqtt: Order connection login was refused"),
      1u);
  // The reload follows the answer, and the task counts as ended from the
  // refusal on, before it has reloaded: so the reload is waited for.
  ASSERT_TRUE(wait_task_ended());
  EXPECT_TRUE(wait_until([&] { return o.reloads() == 1u; }));
  EXPECT_TRUE(o.tray_history().empty());  // never connected, so never changed
  auto refused = sent_of_kind("mqtt-login-refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["message"]["formatted"], "Order connection login was refused");
  EXPECT_EQ(refused[0]["level"], "warning");
  // The task ended: the broker saw one attempt only.
  ASSERT_TRUE(broker.wait_for_log("disconnected, not authorised."));
  // No second attempt: a short look at the broker's log.
  EXPECT_TRUE(stays_true([&] { return broker.log_count("disconnected, not authorised.") == 1; }, 300ms));

  // The same details again make a new connection, which is refused again;
  // within 10,800 s of the last forced reload the page is left alone.
  clock.advance(10799s);
  bridge::spawn_connect(o.app, o.main, details(broker.port(), "wrong"));
  ASSERT_TRUE(wait_replies(2));
  EXPECT_EQ(replies()[1], failure("Order connection login was refused"));
  EXPECT_TRUE(broker.wait_for_log("disconnected, not authorised.", 2));
  ASSERT_TRUE(wait_task_ended());
  // No second reload: a short look, as the decision follows the refusal.
  EXPECT_TRUE(stays_true([&] { return o.reloads() == 1u; }, 300ms));

  clock.advance(1s);  // 10,800 s since the stored time
  bridge::spawn_connect(o.app, o.main, details(broker.port(), "wrong"));
  ASSERT_TRUE(wait_replies(3));
  ASSERT_TRUE(wait_task_ended());
  EXPECT_TRUE(wait_until([&] { return o.reloads() == 2u; }));
  // One report per refusal, but not two within 600 s.
  EXPECT_EQ(sent_of_kind("mqtt-login-refused").size(), 2u);

  // The right password after all that connects.
  bridge::spawn_connect(o.app, o.main, details(broker.port()));
  ASSERT_TRUE(wait_replies(4));
  EXPECT_EQ(replies()[3], reply("connected"));
}

TEST_F(OrderConnection, NoBrokerAnswersStillTryingAfterTwentySeconds) {
  mqtt::Timing t;
  t.backoff_unit = 20ms;  // the first-result wait stays at its real 20 s
  mqtt::set_timing(t);
  std::uint16_t port = free_port();
  auto started = std::chrono::steady_clock::now();
  bridge::spawn_connect(o.app, o.main, details(port));
  // Once the connection is in the slot, the same details are answered at
  // once, long before the first request's answer.
  ASSERT_TRUE(wait_until([&] { return !snapshot().topics.empty(); }));
  bridge::spawn_connect(o.app, o.main, details(port));
  ASSERT_TRUE(wait_replies(1, 5s));
  EXPECT_EQ(replies()[0], reply("already connected"));

  ASSERT_TRUE(wait_replies(2, 40s));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(replies()[1], failure("Could not reach the order server yet; still trying"));
  EXPECT_GE(waited, 19s);
  auto snap = snapshot();
  EXPECT_FALSE(snap.connected);
  EXPECT_EQ(snap.topics, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(o.tray_history().empty());

  // The task keeps trying.
  auto tries = retry_delays().size();
  ASSERT_TRUE(wait_until([&] { return retry_delays().size() >= tries + 2; }, 10s));
  EXPECT_EQ(log_count("halvi_desktop_lib::mqtt", spdlog::level::info,
                      "mqtt: network error: Connection refused; retrying in 1s"),
            1u);
}

TEST_F(OrderConnection, BackOffDoublesUpToThirty) {
  mqtt::Timing t;
  t.backoff_unit = 3ms;
  t.first_result_wait = 100ms;
  mqtt::set_timing(t);
  bridge::spawn_connect(o.app, o.main, details(free_port()));
  ASSERT_TRUE(wait_until([&] { return retry_delays().size() >= 9; }));
  auto d = retry_delays();
  d.resize(9);
  EXPECT_EQ(d, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30, 30}));
}

TEST_F(OrderConnection, BrokerRestartReconnectsAndSubscribesEveryTopicAgain) {
  broker.start();
  bridge::spawn_connect(o.app, o.main, details(broker.port(), password, "c", {"a", "b"}));
  ASSERT_TRUE(wait_replies(1));
  ASSERT_EQ(replies()[0], reply("connected"));
  ASSERT_TRUE(broker.wait_for_log("halvi-cid 1 b"));

  broker.kill();
  ASSERT_TRUE(wait_until([&] { return o.tray_history().size() == 2; }));
  EXPECT_EQ(o.tray_history().back(), "Orders: not connected");
  EXPECT_FALSE(snapshot().connected);
  // A topic asked for while the broker is away joins the set.
  ASSERT_TRUE(run_on_strand(*o.runtime, mqtt::subscribe(o.app, "late")).ok());
  ASSERT_TRUE(wait_until([&] { return retry_delays().size() >= 3; }));
  auto d = retry_delays();
  EXPECT_EQ(std::vector<int>(d.begin(), d.begin() + 3), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(log_count("halvi_desktop_lib::mqtt", spdlog::level::info, "mqtt: connection lost; retrying in 1s"), 1u);

  broker.start();
  ASSERT_TRUE(wait_until([&] { return o.tray_history().size() == 3; }));
  EXPECT_EQ(o.tray_history(),
            (std::vector<std::string>{"Orders: connected", "Orders: not connected", "Orders: connected"}));
  for (const char* topic : {"a", "b", "c", "late"})
    ASSERT_TRUE(broker.wait_for_log(std::string("halvi-cid 1 ") + topic)) << topic;
  for (const char* topic : {"a", "b", "c", "late"}) EXPECT_EQ(broker.publish(topic, "1"), 0);
  ASSERT_TRUE(wait_until([&] { return o.main_events("subscribe-mqtt-message").size() == 4; }));
  EXPECT_EQ(replies().size(), 1u);  // the first result was not sent again
  EXPECT_EQ(log_count("halvi_desktop_lib::mqtt", spdlog::level::info, "mqtt: connected to 127.0.0.1"), 2u);
}

TEST_F(OrderConnection, AReturnWhileTheSlotIsHeldReachesTheTrayOnceTheSlotIsFree) {
  broker.start();
  bridge::spawn_connect(o.app, o.main, details(broker.port()));
  ASSERT_TRUE(wait_replies(1));
  ASSERT_EQ(replies()[0], reply("connected"));
  ASSERT_TRUE(broker.wait_for_log("halvi-cid 1 c"));
  broker.kill();
  ASSERT_TRUE(wait_until([&] { return o.tray_history().size() == 2; }));
  {
    // A page call holds the slot while the connection comes back.
    auto held = o.app->state->orders.slot.try_lock();
    ASSERT_TRUE(held);
    broker.start();
    // The topics go out again (the broker's log keeps the first time too)
    // only after the tray has been told.
    ASSERT_TRUE(broker.wait_for_log("halvi-cid 1 c", 2));
    EXPECT_EQ(o.tray_history(), (std::vector<std::string>{"Orders: connected", "Orders: not connected"}));
  }
  EXPECT_TRUE(wait_until([&] { return o.tray_history().size() == 3; }));
  EXPECT_EQ(o.tray_history(),
            (std::vector<std::string>{"Orders: connected", "Orders: not connected", "Orders: connected"}));
}

TEST_F(OrderConnection, SubscribeChannelOperation) {
  EXPECT_EQ(run_on_strand(*o.runtime, mqtt::subscribe(o.app, "x")).error(), "not connected");

  broker.start();
  bridge::spawn_connect(o.app, o.main, details(broker.port()));
  ASSERT_TRUE(wait_replies(1));
  ASSERT_TRUE(run_on_strand(*o.runtime, mqtt::subscribe(o.app, "x")).ok());
  ASSERT_TRUE(broker.wait_for_log("halvi-cid 1 x"));
  // A topic already in the set is requested again; the set stays the same.
  ASSERT_TRUE(run_on_strand(*o.runtime, mqtt::subscribe(o.app, "a")).ok());
  ASSERT_TRUE(broker.wait_for_log("halvi-cid 1 a", 2));
  // A filter the client refuses fails and still joins the set.
  EXPECT_EQ(run_on_strand(*o.runtime, mqtt::subscribe(o.app, "bad/#/x")).error(),
            "Failed to send mqtt requests to eventloop");
  EXPECT_EQ(snapshot().topics, (std::vector<std::string>{"a", "bad/#/x", "c", "x"}));
}

TEST_F(OrderConnection, SnapshotNeverWaits) {
  EXPECT_FALSE(snapshot().connected);
  EXPECT_TRUE(snapshot().topics.empty());
  broker.start();
  bridge::spawn_connect(o.app, o.main, details(broker.port()));
  ASSERT_TRUE(wait_replies(1));
  ASSERT_TRUE(snapshot().connected);
  {
    auto held = o.app->state->orders.slot.try_lock();
    ASSERT_TRUE(held);
    auto busy = snapshot();
    EXPECT_FALSE(busy.connected);
    EXPECT_TRUE(busy.topics.empty());
  }
  EXPECT_TRUE(snapshot().connected);
}

TEST_F(OrderConnection, OutageOfOverTenMinutesIsReportedWithTheConnectedBreadcrumb) {
  ManualSteadyClock clock;
  mqtt::Timing t;
  t.backoff_unit = 10ms;
  mqtt::set_timing(t);
  broker.start();
  bridge::spawn_connect(o.app, o.main, details(broker.port()));
  ASSERT_TRUE(wait_replies(1));
  ASSERT_EQ(replies()[0], reply("connected"));
  broker.kill();

  auto failures_after = [&](std::size_t n) { return wait_until([&] { return retry_delays().size() >= n; }); };
  ASSERT_TRUE(failures_after(2));
  clock.advance(600s);  // exactly 600 s of outage does not count
  ASSERT_TRUE(failures_after(retry_delays().size() + 2));
  EXPECT_TRUE(sent_of_kind("mqtt-down-10min").empty());

  clock.advance(1ms);
  ASSERT_TRUE(failures_after(retry_delays().size() + 2));
  auto down = sent_of_kind("mqtt-down-10min");
  ASSERT_EQ(down.size(), 1u);  // later failures of the outage are held back for 600 s
  EXPECT_EQ(down[0]["message"]["formatted"],
            "Order connection down for over 10 minutes: network error: Connection refused");
  bool crumb = false;
  for (const auto& b : down[0]["breadcrumbs"]["values"])
    if (b["category"] == "mqtt" && b["message"] == "connected" && b["type"] == "default" && b["level"] == "info")
      crumb = true;
  EXPECT_TRUE(crumb) << dump_compact(down[0]);

  // A connection acknowledgement ends the outage; the next one starts its
  // 600 s afresh, even though the report kind may be sent again by now.
  broker.start();
  ASSERT_TRUE(wait_until([&] { return snapshot().connected; }));
  clock.advance(700s);
  broker.kill();
  ASSERT_TRUE(failures_after(retry_delays().size() + 3));
  EXPECT_EQ(sent_of_kind("mqtt-down-10min").size(), 1u);
  EXPECT_FALSE(logs.any_contains(password));
}

TEST_F(OrderConnection, ReplacingARetryingConnectionStopsItsRetries) {
  mqtt::Timing t;
  t.backoff_unit = 10ms;
  mqtt::set_timing(t);
  bridge::spawn_connect(o.app, o.main, details(free_port()));
  ASSERT_TRUE(wait_until([&] { return retry_delays().size() >= 4; }));
  broker.start();
  bridge::spawn_connect(o.app, o.main, details(broker.port()));
  // The first request's wait ends when its task is cancelled.
  ASSERT_TRUE(wait_replies(2));
  auto r = replies();
  EXPECT_NE(std::find(r.begin(), r.end(), reply("connected")), r.end());
  EXPECT_NE(std::find(r.begin(), r.end(), failure("Could not reach the order server yet; still trying")), r.end());
  auto tries = retry_delays().size();
  // No retry after the replacement: a short look spanning two of the longest
  // back-offs (30 units of 10 ms).
  EXPECT_TRUE(stays_true([&] { return retry_delays().size() == tries; }, 600ms));
  EXPECT_TRUE(snapshot().connected);
  EXPECT_FALSE(logs.any_contains("task failed"));
}
