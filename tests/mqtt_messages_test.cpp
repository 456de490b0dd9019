// Handling of the order server's messages, called as the event loop calls
// it, with the application over a fake shell.
#include <gtest/gtest.h>

#include "companion.hpp"
#include "emitted.hpp"
#include "logging.hpp"
#include "mqtt.hpp"
#include "order_fixture.hpp"
#include "print.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// Logger target of the MQTT handling; the tests count records written under it.
constexpr const char* mqtt_target = "halvi_desktop_lib::mqtt";

// Each test gets a fresh OrderApp over a fake shell, so emitted scripts, notifications, popup
// windows, dialogs and today's counters all start empty.
class OrderMessages : public ::testing::Test {
 protected:
  // The non-JSON and unknown-type records are written at debug level, so the level is lowered for
  // them to reach the capture; TearDown puts it back to info so later tests run at the normal
  // level.
  void SetUp() override { logging::set_level(spdlog::level::debug); }
  void TearDown() override { logging::set_level(spdlog::level::info); }

  // Calls the same entry point the event loop uses, with the fixture's app, so every effect of one
  // message has happened by the time this returns.
  void handle(std::string_view topic, std::string_view payload) { mqtt::handle_message(o.app, topic, payload); }
  // Every handled JSON message yields one event on this channel, as the bare number case and the
  // per-case counts below show.
  std::vector<Json> subscribe_events() { return o.main_events("subscribe-mqtt-message"); }
  // Only some topics yield this channel: order and machine notification topics do, a bare number
  // on a/b and system notifications do not.
  std::vector<Json> message_events() { return o.main_events("mqtt-message"); }
  // Reads the order count under the stats lock; it rises only for orders with a non-empty text
  // heading and a text subheading.
  std::uint32_t orders() { return companion::lock_today_stats(o.app->state->companion)->orders; }
  // Stays empty until a payload parses as JSON; every non-JSON payload leaves it unset.
  std::optional<clock::SystemTime> last_message() { return o.app->state->companion.last_message_at.copy(); }
  // Popups are shell windows labelled "popup-" plus a number; in a fresh app the first is popup-1,
  // the next popup-2, and so on.
  std::vector<std::shared_ptr<FakeWebview>> popups() {
    std::vector<std::shared_ptr<FakeWebview>> out;
    for (const auto& label : o.shell.window_labels())
      if (label.starts_with("popup-")) out.push_back(o.shell.fake_window(label));
    return out;
  }
  // The emitted scripts in order, reduced to their channel names.
  std::vector<std::string> channels() {
    std::vector<std::string> out;
    for (const auto& e : emissions(*o.main)) out.push_back(e.channel);
    return out;
  }

  // Builds the shape the page receives, a message nested twice: for topic a/b and message 42 this
  // gives {"data":{"data":42,"success":true,"topic":"a/b"},"success":true}.
  static Json event_for(std::string_view topic, const Json& message) {
    Json envelope = Json::object();
    envelope["data"] = message;
    envelope["success"] = true;
    envelope["topic"] = std::string(topic);
    Json event = Json::object();
    event["data"] = envelope;
    event["success"] = true;
    return event;
  }

  // Declared before o, so the capture is built before the app and sees every record the app
  // writes.
  LogCapture logs;
  OrderApp o;
};

}  // namespace

// Each of the six payloads is refused as a whole, so there is one debug record each, no page
// script and no last-message time. The set covers text, empty input, trailing text, 200 levels of
// nesting, bytes after a NUL and a leading byte order mark.
TEST_F(OrderMessages, NonJsonPayloadsAreOnlyLogged) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The explicit length of 11 keeps the NUL and the three bytes after it; without it the string
  // would stop at the NUL and be valid JSON.
  const std::string after_nul("{\"a\":1}\0xyz", 11);
  const std::string with_bom = "\xEF\xBB\xBF{\"a\":1}";
  for (std::string payload :
       {std::string("plain letters"), std::string(), std::string("{\"a\":1} tail"), deep, after_nul, with_bom}) {
    handle("a/b", payload);
  }
  EXPECT_EQ(logs.count(mqtt_target, spdlog::level::debug, "mqtt: non-JSON message on a/b"), 6u);
  EXPECT_FALSE(last_message().has_value());
  EXPECT_TRUE(o.main->evals().empty());

  // Nesting within the limit is an ordinary message.
  handle("a/b", std::string(100, '[') + std::string(100, ']'));
  // 100 levels pass and 200 do not, so the nesting limit lies between the two.
  EXPECT_EQ(subscribe_events().size(), 1u);
}

// JSON that is not an object still counts as a message and reaches the page on the all-messages
// channel, but it has no topic action, so there is no notification, no popup and no mqtt-message
// event.
TEST_F(OrderMessages, BareNumberIsPassedToThePageOnly) {
  auto before = clock::system_now();
  handle("a/b", "42");
  ASSERT_TRUE(last_message().has_value());
  // The time is taken from the system clock when the message is handled, so it is no earlier than
  // the time read just before.
  EXPECT_GE(*last_message(), before);
  EXPECT_EQ(channels(), (std::vector<std::string>{"subscribe-mqtt-message"}));
  EXPECT_EQ(dump_compact(subscribe_events()[0]), R"({"data":{"data":42,"success":true,"topic":"a/b"},"success":true})");
  EXPECT_TRUE(o.shell.notifications().empty());
  EXPECT_TRUE(popups().empty());
}

// Keys reach the page sorted by bytes at every depth, whatever the input order: "a" before "z",
// "b" before "y", "c" before "d". The page gets one script ending in the channel name and the
// event as an escaped JSON string.
TEST_F(OrderMessages, MembersReachThePageInByteOrder) {
  handle("shop/1", R"({"z": {"y": 1, "b": 2}, "a": [3, {"d": 4, "c": 5}]})");
  ASSERT_EQ(o.main->evals().size(), 1u);
  EXPECT_TRUE(o.main->evals()[0].ends_with(
      R"("subscribe-mqtt-message",")"
      R"({\"data\":{\"data\":{\"a\":[3,{\"c\":5,\"d\":4}],\"z\":{\"b\":2,\"y\":1}},\"success\":true,)"
      R"(\"topic\":\"shop/1\"},\"success\":true}"))"))
      << o.main->evals()[0];
}

// The order is counted and notified only when heading is a non-empty string and subheading a
// string. A url that is not text is ignored without blocking the count. A popup opens only for a
// text url with popups on, at the rewritten address, 450 by 450 and always on top.
TEST_F(OrderMessages, NewOrders) {
  struct Case {
    const char* name;
    const char* message;
    bool popups_setting;
    bool counted;
    const char* popup_url;  // nullptr: no popup
  };
  const Case cases[] = {
      {"no url", R"({"heading": "Table 4", "subheading": "2 items"})", true, true, nullptr},
      {"subheading missing", R"({"heading": "Table 4"})", true, false, nullptr},
      {"empty heading", R"({"heading": "", "subheading": "2 items"})", true, false, nullptr},
      {"heading not text", R"({"heading": 4, "subheading": "2 items"})", true, false, nullptr},
      {"subheading not text", R"({"heading": "Table 4", "subheading": 2})", true, false, nullptr},
      {"not an object", R"(["Table 4", "2 items"])", true, false, nullptr},
      {"trusted notification page",
       R"({"heading": "Table 4", "subheading": "2 items", "url": "https://pos.halvi.example/api/order/notification?id=7"})",
       true, true, "https://pos.halvi.example/api/order/notification?id=7&ui=2"},
      {"popups off",
       R"({"heading": "Table 4", "subheading": "2 items", "url": "https://pos.halvi.example/api/order/notification?id=7"})",
       false, true, nullptr},
      {"url not text", R"({"heading": "Table 4", "subheading": "2 items", "url": 7})", true, true, nullptr},
  };
  for (const auto& c : cases) {
    // A new app per case, so the counter starts at zero and any popup is popup-1.
    OrderApp app;
    app.app->state->settings.lock()->orderPopups = c.popups_setting;
    mqtt::handle_message(app.app, "shop/9/customer-order-placed", c.message);
    Json message = Json::parse(c.message);
    Json event = event_for("shop/9/customer-order-placed", message);
    auto mqtt_events = app.main_events("mqtt-message");
    auto all_events = app.main_events("subscribe-mqtt-message");
    // Both events are sent for every case, counted or not, and both carry the same envelope.
    ASSERT_EQ(mqtt_events.size(), 1u) << c.name;
    ASSERT_EQ(all_events.size(), 1u) << c.name;
    EXPECT_EQ(mqtt_events[0], event) << c.name;
    EXPECT_EQ(all_events[0], event) << c.name;
    EXPECT_EQ(companion::lock_today_stats(app.app->state->companion)->orders, c.counted ? 1u : 0u) << c.name;
    auto notes = app.shell.notifications();
    if (c.counted) {
      ASSERT_EQ(notes.size(), 1u) << c.name;
      EXPECT_EQ(notes[0].title, "Table 4");
      EXPECT_EQ(notes[0].body, "2 items");
    } else {
      EXPECT_TRUE(notes.empty()) << c.name;
    }
    auto popup = app.shell.fake_window("popup-1");
    if (c.popup_url != nullptr) {
      ASSERT_TRUE(popup) << c.name;
      EXPECT_EQ(popup->spec().url, c.popup_url);
      EXPECT_EQ(popup->spec().title, "Table 4");
      EXPECT_TRUE(popup->spec().always_on_top);
      EXPECT_EQ(popup->spec().width, 450);
      EXPECT_EQ(popup->spec().height, 450);
    } else {
      EXPECT_FALSE(popup) << c.name;
    }
  }
}

// The topic events come first and the all-messages event last. A topic of the form
// .../client-machine-notification/customer-order-placed yields mqtt-message twice and counts the
// order, so two orders in all.
TEST_F(OrderMessages, EventsComeBeforeTheActionsAndTheAllMessagesEventLast) {
  handle("shop/9/customer-order-placed", R"({"heading": "Table 4", "subheading": "2 items"})");
  EXPECT_EQ(channels(), (std::vector<std::string>{"mqtt-message", "subscribe-mqtt-message"}));
  handle("x/client-machine-notification/customer-order-placed", R"({"heading": "H", "subheading": "S"})");
  EXPECT_EQ(channels(), (std::vector<std::string>{"mqtt-message", "subscribe-mqtt-message", "mqtt-message",
                                                  "mqtt-message", "subscribe-mqtt-message"}));
  EXPECT_EQ(orders(), 2u);
}

// ui=2 is added only for https, host pos.halvi.example or halvi.example in any case (lowercased in
// the result), path exactly /api/order/notification and no ui key already. It goes after the query
// and before a fragment, and a bare "?" becomes "?ui=2". Any other input comes back character for
// character, even a mixed-case host that already has ui.
TEST_F(OrderMessages, PopupAddressRule) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://pos.halvi.example/api/order/notification?id=7",
       "https://pos.halvi.example/api/order/notification?id=7&ui=2"},
      {"https://pos.halvi.example/api/order/notification", "https://pos.halvi.example/api/order/notification?ui=2"},
      {"https://pos.halvi.example/api/order/notification?", "https://pos.halvi.example/api/order/notification?ui=2"},
      {"https://halvi.example/api/order/notification?id=7#top",
       "https://halvi.example/api/order/notification?id=7&ui=2#top"},
      {"https://POS.Halvi.example/api/order/notification?id=7",
       "https://pos.halvi.example/api/order/notification?id=7&ui=2"},
      {"https://pos.halvi.example/api/order/notification?+ui=1",
       "https://pos.halvi.example/api/order/notification?+ui=1&ui=2"},
      // Unchanged, character for character.
      {"https://pos.halvi.example/api/order/notification?id=7&ui=1",
       "https://pos.halvi.example/api/order/notification?id=7&ui=1"},
      {"https://pos.halvi.example/api/order/notification?ui", "https://pos.halvi.example/api/order/notification?ui"},
      {"https://pos.halvi.example/api/order/notification?u%69=3",
       "https://pos.halvi.example/api/order/notification?u%69=3"},
      {"https://POS.halvi.example/api/order/notification?ui=1",
       "https://POS.halvi.example/api/order/notification?ui=1"},
      {"https://shop.example.com/api/order/notification?id=7", "https://shop.example.com/api/order/notification?id=7"},
      {"http://pos.halvi.example/api/order/notification?id=7", "http://pos.halvi.example/api/order/notification?id=7"},
      {"https://pos.halvi.example/api/order/notification/?id=7",
       "https://pos.halvi.example/api/order/notification/?id=7"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mqtt::popup_address(c.in), c.out) << c.in;
}

// Every one of the eleven messages gets both events; only the actions differ. The type must be one
// of popupall, popup, notification or message, matched by case, so Popup is logged as unknown and
// a numeric or missing type does nothing. A popup without a title opens no window, which leaves
// four.
TEST_F(OrderMessages, MachineNotifications) {
  const std::string topic = "shop/9/client-machine-notification";
  handle(topic, R"({"type": "popupall", "title": "All", "url": "https://pos.halvi.example/a",
                    "options": {"width": 1000.5}})");
  handle(topic, R"({"type": "popupall", "title": "All2", "url": "https://pos.halvi.example/b", "options": "big"})");
  handle(topic, R"({"type": "popup", "title": "P1", "url": "https://pos.halvi.example/c", "alwaysOnTop": "no",
                    "width": 300, "height": -5})");
  handle(topic, R"({"type": "popup", "title": "P2", "url": "https://pos.halvi.example/d", "alwaysOnTop": false})");
  handle(topic, R"({"type": "notification", "title": "Note", "message": "Printer low on paper"})");
  handle(topic, R"({"type": "message", "title": "Heads up", "messageType": "warning", "message": "Closing soon",
                    "subtitle": "  at 22:00\n"})");
  handle(topic, R"({"type": "message", "title": "Info", "messageType": "Error", "message": "m"})");
  handle(topic, R"({"type": "Popup", "title": "Ignored", "url": "https://pos.halvi.example/e"})");
  handle(topic, R"({"type": "popup", "url": "https://pos.halvi.example/f"})");
  handle(topic, R"({"title": "No type", "url": "https://pos.halvi.example/g"})");
  handle(topic, R"({"type": 5, "title": "Type not text"})");

  EXPECT_EQ(message_events().size(), 11u);
  EXPECT_EQ(subscribe_events().size(), 11u);

  auto p = popups();
  ASSERT_EQ(p.size(), 4u);
  auto spec = [&](const char* label) { return o.shell.fake_window(label)->spec(); };
  EXPECT_EQ(spec("popup-1").title, "All");
  EXPECT_EQ(spec("popup-1").url, "https://pos.halvi.example/a");
  // popupall defaults to 800 by 600 and is always on top. A fractional width in an options object
  // is kept, and options that are not an object fall back to the defaults.
  EXPECT_EQ(spec("popup-1").width, 1000.5);
  EXPECT_EQ(spec("popup-1").height, 600);
  EXPECT_TRUE(spec("popup-1").always_on_top);
  EXPECT_EQ(spec("popup-2").width, 800);
  EXPECT_EQ(spec("popup-2").height, 600);
  EXPECT_EQ(spec("popup-3").title, "P1");
  // For popup, alwaysOnTop is false only for a boolean false, so the string "no" keeps it on top;
  // the default size is 450 by 450.
  EXPECT_TRUE(spec("popup-3").always_on_top);
  EXPECT_EQ(spec("popup-3").width, 300);
  EXPECT_EQ(spec("popup-4").title, "P2");
  EXPECT_FALSE(spec("popup-4").always_on_top);
  EXPECT_EQ(spec("popup-4").width, 450);
  EXPECT_EQ(spec("popup-4").height, 450);

  auto notes = o.shell.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Note");
  EXPECT_EQ(notes[0].body, "Printer low on paper");

  auto dialogs = o.shell.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].level, shell::DialogLevel::Warning);
  EXPECT_EQ(dialogs[0].title, "Heads up");
  // Dialog text is the message, a blank line, then the subtitle with its spaces and newline
  // trimmed. messageType "warning" gives Warning, and "Error" in that case falls back to Info.
  EXPECT_EQ(dialogs[0].text, "Closing soon\n\nat 22:00");
  EXPECT_EQ(dialogs[1].level, shell::DialogLevel::Info);

  EXPECT_EQ(logs.count(mqtt_target, spdlog::level::debug, "mqtt: unknown machine notification type Popup"), 1u);
  EXPECT_EQ(orders(), 0u);
}

// Only the exact topic "systemnotification" acts, and only on boolean true values. hardReload true
// wins over restartApplication, so there is a reload and no restart. After a restart no page event
// is sent, and this topic never sends mqtt-message.
TEST_F(OrderMessages, SystemCommands) {
  handle("systemnotification", R"({"hardReload": true, "restartApplication": true})");
  EXPECT_EQ(o.reloads(), 1u);
  EXPECT_EQ(o.shell.restarts(), 0);
  EXPECT_EQ(subscribe_events().size(), 1u);

  handle("systemnotification/1", R"({"hardReload": true})");
  EXPECT_EQ(o.reloads(), 1u);
  EXPECT_EQ(subscribe_events().size(), 2u);

  handle("systemnotification", R"({"hardReload": "true", "restartApplication": 1})");
  EXPECT_EQ(o.shell.restarts(), 0);
  EXPECT_EQ(subscribe_events().size(), 3u);

  handle("systemnotification", R"({"hardReload": "true", "restartApplication": true})");
  EXPECT_EQ(o.shell.restarts(), 1);
  EXPECT_EQ(o.reloads(), 1u);
  EXPECT_EQ(subscribe_events().size(), 3u);  // no page event after a restart
  EXPECT_TRUE(message_events().empty());
}

// With the main window on a page that is not trusted, no script is sent to it, but the count,
// notification, popup and last-message time still happen. With the main window removed, a system
// notification still returns and changes nothing.
TEST_F(OrderMessages, UntrustedMainPageLosesTheEventsButNotTheActions) {
  o.main->set_url("halvi://localhost/index.html");
  handle(
      "shop/9/customer-order-placed",
      R"({"heading": "Table 4", "subheading": "2 items", "url": "https://pos.halvi.example/api/order/notification"})");
  EXPECT_TRUE(o.main->evals().empty());
  EXPECT_EQ(orders(), 1u);
  EXPECT_EQ(o.shell.notifications().size(), 1u);
  EXPECT_EQ(popups().size(), 1u);
  EXPECT_TRUE(last_message().has_value());

  o.shell.remove_window("main");
  handle("systemnotification", R"({"hardReload": true})");
  EXPECT_EQ(orders(), 1u);
}

// A print job that cannot be read is logged as a warning carrying the reader's own error text. The
// all-messages event is still sent, and the failed count stays at zero.
TEST_F(OrderMessages, UnreadablePrintJobIsLoggedAndTheEventsGoOn) {
  handle("shop/9/print", R"("not a job")");
  auto expected = print::read_print_job(Json("not a job"));
  ASSERT_FALSE(expected.ok());
  EXPECT_EQ(logs.count(mqtt_target, spdlog::level::warn, "mqtt: bad print job on shop/9/print: " + expected.error()),
            1u);
  EXPECT_EQ(subscribe_events().size(), 1u);
  EXPECT_EQ(companion::lock_today_stats(o.app->state->companion)->failed, 0u);
}
