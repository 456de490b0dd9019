// Order messages published by an order server through a real broker, handled
// by the running order connection.
#include <gtest/gtest.h>

#include "bridge_channels.hpp"
#include "companion.hpp"
#include "escpos.hpp"
#include "logging.hpp"
#include "mqtt.hpp"
#include "mqtt_broker.hpp"
#include "order_fixture.hpp"
#include "tcp_printer.hpp"

using namespace halvi;
using namespace halvi::testing;
using namespace std::chrono_literals;

namespace {

// Each test starts with a live order connection. Logging is at debug level, the back-off unit is
// 50 ms, and a connect request uses host_address with the host left empty, subscribing to the
// shop/9/# wildcard plus systemnotification.
class OrderServer : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::set_level(spdlog::level::debug);
    mqtt::Timing t;
    t.backoff_unit = 50ms;
    mqtt::set_timing(t);
    broker.start();
    Details d;
    d.host_address = "127.0.0.1";
    d.port = broker.port();
    d.settings = Credentials{"halvi-cid", "pos", "s3cret"};
    d.topic = "shop/9/#";
    d.subscribe = {TopicRef{"systemnotification"}};
    bridge::spawn_connect(o.app, o.main, d);
    ASSERT_TRUE(wait_until([&] { return !o.main_events("connect-mqtt-reply").empty(); }));
    ASSERT_EQ(o.main_events("connect-mqtt-reply")[0]["data"], "connected");
    // Waiting for the broker to record the last subscription, not only for the reply, keeps a test
    // from publishing before its topics are in place.
    ASSERT_TRUE(broker.wait_for_log("halvi-cid 1 systemnotification"));
  }
  // Restores the default timing and info logging so the next fixture starts from the same
  // settings.
  void TearDown() override {
    mqtt::set_timing({});
    logging::set_level(spdlog::level::info);
  }

  // Counts every message forwarded to the POS page, whatever its kind.
  std::size_t all_events() { return o.main_events("subscribe-mqtt-message").size(); }
  // Reads today's order count while holding the companion stats lock.
  std::uint32_t orders() { return companion::lock_today_stats(o.app->state->companion)->orders; }

  LogCapture logs;
  MosquittoBroker broker;
  OrderApp o;
};

}  // namespace

// Seven publishes should give six page events. Event index 4 is the number 42, so the non-JSON
// text only leaves a debug log line. The order and the three client-machine messages each also
// raise an mqtt-message event, four in all.
TEST_F(OrderServer, OneMessageOfEachKind) {
  broker.publish(
      "shop/9/customer-order-placed",
      R"({"heading":"Table 4","subheading":"2 items","url":"https://pos.halvi.example/api/order/notification?id=7"})");
  broker.publish("shop/9/client-machine-notification",
                 R"({"type":"message","title":"Heads up","messageType":"error","message":"Closing soon"})");
  broker.publish("shop/9/client-machine-notification",
                 R"({"type":"notification","title":"Note","message":"Paper low"})");
  broker.publish("shop/9/client-machine-notification",
                 R"({"type":"popup","title":"P","url":"https://pos.halvi.example/p","alwaysOnTop":false})");
  broker.publish("shop/9/other", "not json");
  broker.publish("shop/9/other", "42");
  broker.publish("systemnotification", R"({"hardReload":true})");
  ASSERT_TRUE(wait_until([&] { return all_events() == 6; }));
  ASSERT_TRUE(wait_until([&] { return o.reloads() == 1; }));

  EXPECT_EQ(orders(), 1u);
  auto notes = o.shell.notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].title, "Table 4");
  EXPECT_EQ(notes[1].title, "Note");
  ASSERT_TRUE(o.shell.fake_window("popup-1"));
  // The order's popup gets "&ui=2" added to its own URL, while popup-2 comes from the popup
  // message and keeps its alwaysOnTop false.
  EXPECT_EQ(o.shell.fake_window("popup-1")->spec().url, "https://pos.halvi.example/api/order/notification?id=7&ui=2");
  ASSERT_TRUE(o.shell.fake_window("popup-2"));
  EXPECT_FALSE(o.shell.fake_window("popup-2")->spec().always_on_top);
  ASSERT_EQ(o.shell.dialogs().size(), 1u);
  EXPECT_EQ(o.shell.dialogs()[0].level, shell::DialogLevel::Error);
  EXPECT_EQ(o.main_events("mqtt-message").size(), 4u);
  EXPECT_EQ(logs.count("halvi_desktop_lib::mqtt", spdlog::level::debug, "mqtt: non-JSON message on shop/9/other"), 1u);
  EXPECT_EQ(dump_compact(o.main_events("subscribe-mqtt-message")[4]),
            R"({"data":{"data":42,"success":true,"topic":"shop/9/other"},"success":true})");

  // The restart request reaches the shell but adds no page event, so the count stays at six.
  broker.publish("systemnotification", R"({"restartApplication":true})");
  ASSERT_TRUE(wait_until([&] { return o.shell.restarts() == 1; }));
  EXPECT_EQ(all_events(), 6u);
}

// The fake shell throws from notifications, and the error is logged with the topic and the
// exception text.
TEST_F(OrderServer, AHandlerThatThrowsCostsItsMessageAloneAndTheLoopGoesOn) {
  o.shell.throw_in_notifications("notification service fault");
  broker.publish("shop/9/customer-order-placed", R"({"heading":"Table 4","subheading":"2 items"})");
  ASSERT_TRUE(wait_until([&] {
    return logs.count("halvi_desktop_lib::mqtt", spdlog::level::err,
                      "mqtt: handling a message on shop/9/customer-order-placed failed: notification service fault") ==
           1;
  }));
  // An empty text turns the throwing off again for the next message.
  o.shell.throw_in_notifications("");
  // The next message is read and handled, and the connection still counts as up.
  broker.publish("shop/9/customer-order-placed", R"({"heading":"Table 5","subheading":"1 item"})");
  ASSERT_TRUE(wait_until([&] { return o.shell.notifications().size() == 1u; }));
  EXPECT_EQ(o.shell.notifications()[0].title, "Table 5");
  // Only the Table 5 message reaches the page: the one whose notification threw raises no event.
  ASSERT_TRUE(wait_until([&] { return all_events() == 1; }));
  EXPECT_EQ(o.main_events("subscribe-mqtt-message")[0]["data"]["data"]["heading"], "Table 5");
  EXPECT_TRUE(mqtt::snapshot(o.app->state->orders.slot).connected);
  EXPECT_EQ(o.tray_history(), (std::vector<std::string>{"Orders: connected"}));
  // A count of two shows the first order was counted before its notification threw.
  EXPECT_EQ(orders(), 2u);
}

// Two hundred messages from a separate publisher client are matched to the events by index, so any
// reordering or skipped message fails.
TEST_F(OrderServer, MessagesAreHandledOneAtATimeInOrder) {
  TestPublisher server(broker.port(), "pos", "s3cret");
  ASSERT_TRUE(server.connected());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(server.publish("shop/9/seq", std::to_string(i), 1));
  ASSERT_TRUE(wait_until([&] { return all_events() == 200; }));
  auto events = o.main_events("subscribe-mqtt-message");
  for (int i = 0; i < 200; ++i) EXPECT_EQ(events[static_cast<std::size_t>(i)]["data"]["data"], i);
}

TEST_F(OrderServer, RetainedOrderIsAnnouncedAgainAfterAReconnection) {
  // The last argument publishes the order retained, so the broker hands it again to any new
  // subscription.
  broker.publish("shop/9/customer-order-placed", R"({"heading":"Table 4","subheading":"2 items"})", 1, true);
  ASSERT_TRUE(wait_until([&] { return orders() == 1; }));
  // Another client with the same client id takes the connection over for a
  // moment; the order connection comes back and subscribes again.
  ASSERT_EQ(0, std::system(("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                            " -u pos -P s3cret -i halvi-cid -t other -m x >/dev/null 2>&1")
                               .c_str()));
  // After the reconnection the retained order is delivered and counted a second time.
  ASSERT_TRUE(wait_until([&] { return orders() == 2; }));
  // The notification follows the count.
  EXPECT_TRUE(wait_until([&] { return o.shell.notifications().size() == 2u; }));
}

TEST_F(OrderServer, OversizedMessageIsDroppedAndTheConnectionStays) {
  auto file = o.sandbox.root() / "big.json";
  // The payload is a JSON string of 4 MiB of 'x' plus its quotes, sent from a file.
  Sandbox::write_file(file, "\"" + std::string(4 * 1024 * 1024, 'x') + "\"");
  ASSERT_EQ(broker.publish_file("shop/9/big", file), 0);
  // The small message after the big one is the only page event, so once it arrives the big one has
  // already been handled and dropped.
  broker.publish("shop/9/small", "1");
  ASSERT_TRUE(wait_until([&] { return all_events() == 1; }));
  bool dropped = false;
  for (auto& l : logs.lines())
    if (l.message.starts_with("mqtt: dropped a message of ")) dropped = true;
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(mqtt::snapshot(o.app->state->orders.slot).connected);
}

namespace {

// Builds a network print job aimed at the loopback printer that prints "Table 4" and then cuts.
// The extra text is pasted in raw before the closing brace, so it must start with a comma.
std::string print_job(std::uint16_t port, const std::string& id, const std::string& extra = "") {
  return R"({"printId": ")" + id + R"(", "printerType": "network", "option": {"host": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(}, "data": [{"type": "text", "value": "Table 4"}, {"type": "cut"}])" + extra + "}";
}

}  // namespace

TEST_F(OrderServer, PrintJobIsStartedAndTheEventIsNotHeldBackByIt) {
  TcpPrinter printer;
  printer.close_gate();  // the printer takes the connection but reads nothing yet
  broker.publish("shop/9/print", print_job(printer.port(), "job-1"));
  // The page event arrives while the printer still reads nothing, showing that handling does not
  // wait for printing to finish.
  ASSERT_TRUE(wait_until([&] { return all_events() == 1; }));
  ASSERT_TRUE(printer.wait_for_connections(1));
  EXPECT_TRUE(printer.jobs().empty());

  printer.open_gate();
  ASSERT_TRUE(printer.wait_for_jobs(1));
  EXPECT_NE(printer.jobs()[0].find("Table 4"), std::string::npos);
  // A finished print raises the printed count and then sends one systemlogs event to the page.
  ASSERT_TRUE(wait_until([&] { return companion::lock_today_stats(o.app->state->companion)->printed == 1; }));
  ASSERT_TRUE(wait_until([&] { return o.main_events("systemlogs").size() == 1; }));

  // The same job again (a retained copy after a reconnection, say) is not
  // printed twice.
  broker.publish("shop/9/print", print_job(printer.port(), "job-1"), 1, true);
  // The duplicate job is still forwarded to the page; only the printing is skipped, as the
  // printer's connection count shows.
  ASSERT_TRUE(wait_until([&] { return all_events() == 2; }));
  // A duplicate leaves no trace to wait for: a short look for a second connection.
  EXPECT_TRUE(stays_true([&] { return printer.connections() == 1u; }, 300ms));
  EXPECT_EQ(companion::lock_today_stats(o.app->state->companion)->printed, 1u);
}

// A topic holding both "print" and "customer-order-placed" is printed, counted as an order and
// announced, yet gives one page event and one mqtt-message.
TEST_F(OrderServer, PrintedAndAnnouncedWhenTheTopicNamesBoth) {
  TcpPrinter printer;
  broker.publish("shop/9/print/customer-order-placed",
                 print_job(printer.port(), "job-2", R"(, "heading": "Table 9", "subheading": "1 item")"));
  ASSERT_TRUE(printer.wait_for_jobs(1));
  ASSERT_TRUE(wait_until([&] { return all_events() == 1; }));
  EXPECT_EQ(orders(), 1u);
  EXPECT_EQ(o.main_events("mqtt-message").size(), 1u);
  ASSERT_EQ(o.shell.notifications().size(), 1u);
  EXPECT_EQ(o.shell.notifications()[0].title, "Table 9");
}

TEST_F(OrderServer, ATextCutInsideASurrogatePairPrintsWithAReplacementCharacter) {
  // JSON.stringify('Extra cheese \u{1F355}'.slice(0, 14)) as the order server
  // writes it: the pizza's first half alone.
  TcpPrinter printer;
  // A JSON string ending in a lone high surrogate escape, used both as the printed text and inside
  // refdata.
  const std::string cut = R"("Extra cheese \ud83c")";
  broker.publish("shop/9/print", R"({"printId": "cut-1", "printerType": "network", "option": {"host": "127.0.0.1",)"
                                 R"( "port": )" +
                                     std::to_string(printer.port()) + R"(}, "data": [{"type": "text", "value": )" +
                                     cut + R"(}, {"type": "cut"}], "refdata": {"note": )" + cut + "}}");
  ASSERT_TRUE(printer.wait_for_jobs(1));
  // The renderer writes U+FFFD, which no printer code page holds, as "?".
  const std::string replaced = "Extra cheese \xEF\xBF\xBD";
  const Json commands = {{{"type", "text"}, {"value", replaced}}, {{"type", "cut"}}};
  // The expected bytes come from escpos::render on the same commands with U+FFFD, so the check
  // does not depend on the renderer's byte layout.
  const auto expected = escpos::render(std::vector<Json>(commands.begin(), commands.end()), std::nullopt);
  EXPECT_EQ(printer.jobs()[0], std::string(expected.begin(), expected.end()));
  EXPECT_NE(printer.jobs()[0].find("Extra cheese ?\n"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return o.main_events("systemlogs").size() == 1; }));
  // The systemlogs event carries the refdata with the replacement character and the success text.
  EXPECT_EQ(o.main_events("systemlogs")[0]["data"], (Json{{"note", replaced}, {"success", "Print Success"}}));
  ASSERT_TRUE(wait_until([&] { return all_events() == 1; }));
  EXPECT_EQ(o.main_events("subscribe-mqtt-message")[0]["data"]["data"]["data"][0]["value"], replaced);

  // A print job that is no JSON at all is lost: the log says so as a warning.
  broker.publish("shop/9/print", R"({"printId": "cut-2", "data": [)");
  // This later message marks progress: once two events are counted, the broken job has been read
  // and dropped.
  broker.publish("shop/9/other", "1");
  ASSERT_TRUE(wait_until([&] { return all_events() == 2; }));
  std::size_t warned = 0;
  for (const auto& l : logs.lines())
    if (l.target == "halvi_desktop_lib::mqtt" && l.level == spdlog::level::warn &&
        l.message.starts_with("mqtt: bad print job on shop/9/print: parse error at line 1"))
      ++warned;
  EXPECT_EQ(warned, 1u);
  // The broken job opens no printer connection, so the count stays at the one from the first job.
  EXPECT_EQ(printer.connections(), 1u);
}
