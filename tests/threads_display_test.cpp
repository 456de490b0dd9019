// The real program with one party that stops answering: a notification
// service that never answers, a page sitting in its own alert() while events
// pile up, a page in a loop; and a page call whose reply must come before
// its resolve. None of them holds up the others, and a busy page gets what
// arrived meanwhile in a few evaluations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop.hpp"
#include "mqtt_broker.hpp"
#include "tcp_printer.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// A POS page that keeps every reply and event of the channels it listens to.
const char* pos_page = R"(<!doctype html><meta charset="utf-8"><title>POS</title>
<script>
  window.__events = [];
  window.__burst = [];
  var ipc = require('electron').ipcRenderer;
  ['printContentResponse', 'connect-mqtt-reply', 'subscribe-mqtt-message'].forEach(function (channel) {
    ipc.on(channel, function (e, payload) { window.__events.push([channel, payload]); });
  });
  ipc.on('burst', function (e, payload) { window.__burst.push(payload.i); });
</script>)";

const Json receipt = Json::array({{{"type", "text"}, {"value", "Table 4"}}, {{"type", "cut"}}});

Json print_job(const std::string& id, int port) {
  return {{"printId", id},
          {"printerType", "network"},
          {"option", {{"host", "127.0.0.1"}, {"port", port}}},
          {"data", receipt},
          {"refdata", {{"orderId", id}}}};
}

struct Pos : PosWindow {
  explicit Pos(ProgramOptions options = {}, DesktopOptions desktop_options = {})
      : PosWindow({{"pos.html", pos_page}}, options.with_probe(), desktop_options) {}

  void send(const std::string& channel, const Json& arg) {
    auto r = driver->execute("window.ipcRenderer.send(arguments[0], arguments[1]); return 1", {channel, arg});
    ASSERT_TRUE(r) << r.error();
  }
  std::size_t count(const std::string& channel) {
    auto r = driver->execute(
        "var c = arguments[0]; return window.__events.filter(function (e) { return e[0] === c; }).length", {channel});
    return r && r->is_number() ? r->get<std::size_t>() : 0;
  }
  std::size_t times_in_output(const std::string& text) const {
    std::string out = program->output();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
};

}  // namespace

// Each Notify call waits for an answer that never comes (25 s each, from the
// bus). Print jobs and order messages go on meanwhile, well inside the time
// that even one such wait would take.
TEST(Threads, ANotificationServiceThatNeverAnswersHoldsUpNoPrintJobOrOrder) {
  REQUIRE_NAME_MAPPING();
  MosquittoBroker broker(std::vector<std::pair<std::string, std::string>>{{"pos-shop-1", "order-pass"}});
  broker.start();
  TcpPrinter printer;
  Pos p({}, DesktopOptions().with_silent_notifications());
  ASSERT_TRUE(p.start()) << p.program->output();
  p.send("connect-mqtt",
         {{"host", "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/mqtt"},
          {"port", std::to_string(broker.port())},
          {"settings", {{"clientId", "halvi-shop-1"}, {"username", "pos-shop-1"}, {"password", "order-pass"}}},
          {"topic", "shop/1/customer-order-placed"},
          {"subscribe", {{{"topic", "shop/1/print"}}}}});
  ASSERT_TRUE(wait_until([&] { return p.count("connect-mqtt-reply") == 1; }, 60s)) << p.program->output();
  ASSERT_TRUE(broker.wait_for_log("halvi-shop-1 1 shop/1/print")) << broker.log_text();

  // Four orders, each announced to the service, which takes the calls and answers none.
  for (int i = 1; i <= 4; ++i) {
    const Json order = {{"heading", "Order #" + std::to_string(i)}, {"subheading", "table 4"}, {"orderId", i}};
    ASSERT_EQ(broker.publish("shop/1/customer-order-placed", dump_compact(order)), 0);
  }
  ASSERT_TRUE(wait_until([&] { return p.desktop.notifications().size() == 4; }, 20s)) << p.program->output();

  // A job from the order server, one from the page and one more order.
  ASSERT_EQ(broker.publish("shop/1/print", dump_compact(print_job("mqtt-1", printer.port()))), 0);
  p.send("printContent", print_job("page-1", printer.port()));
  ASSERT_EQ(broker.publish("shop/1/customer-order-placed", R"({"orderId": 5})"), 0);
  EXPECT_TRUE(printer.wait_for_jobs(2, 20s)) << p.program->output();
  EXPECT_TRUE(wait_until([&] { return p.count("printContentResponse") == 1; }, 20s)) << p.program->output();
  // The page has every order message (and the print topic's), in order.
  EXPECT_TRUE(wait_until([&] { return p.count("subscribe-mqtt-message") == 6; }, 20s)) << p.program->output();
  EXPECT_EQ(p.driver->run("return window.__events.filter(function (e) { return e[0] === 'subscribe-mqtt-message'; })"
                          ".map(function (e) { return e[1].data.data.orderId || e[1].data.data.printId; })"),
            (Json{1, 2, 3, 4, "mqtt-1", 5}));
}

// While the page shows its own alert(), WebKit runs none of the deliveries;
// 10,000 events of 10 kB each (about 100 MB) arrive meanwhile. The queue
// keeps the newest 64 MiB, says so once, and the page, which was waiting for
// a person and not stuck, is left alone past the watch's limit (2 s here).
TEST(Threads, APageInItsOwnDialogGetsTheNewestEventsInOrderOnceItCloses) {
  REQUIRE_NAME_MAPPING();
  Pos p(ProgramOptions().arg("--unresponsive-page-limit=2000"));
  ASSERT_TRUE(p.start()) << p.program->output();
  const int n = 10'000;
  EXPECT_EQ(
      invoke(*p.driver, "probe_emit_later", {{"channel", "burst"}, {"count", n}, {"size", 10'000}, {"delayMs", 1000}}),
      (Json{{"resolved", nullptr}}));
  ASSERT_TRUE(p.driver->run("setTimeout(function () { alert('Table 4 is waiting'); }, 300); return 1").is_number());
  ASSERT_TRUE(wait_until([&] { return p.times_in_output("probe: emitted 10000") == 1; }, 60s)) << p.program->output();
  EXPECT_TRUE(stays_true([&] { return p.times_in_output("ending its process") == 0; }, 4s)) << p.program->output();
  EXPECT_EQ(p.times_in_output("dropping the oldest"), 1u) << p.program->output();

  ASSERT_TRUE(p.driver->accept_alert().ok());
  ASSERT_TRUE(
      wait_until([&] { return p.driver->run("return window.__burst[window.__burst.length - 1]") == n - 1; }, 60s))
      << p.driver->run("return window.__burst.length") << p.program->output();
  Json seen = p.driver->run("return window.__burst");
  ASSERT_TRUE(seen.is_array()) << seen;
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1].get<int>(), seen[i].get<int>()) << i;
  // At most 64 MiB of them, and the newest among them.
  EXPECT_LT(seen.size(), 6'800u);
  EXPECT_GT(seen.size(), 3'000u);
  EXPECT_EQ(p.times_in_output("ending its process"), 0u);
}

// Events that arrive one by one while the page is busy (here in its own
// alert(), which holds every delivery) wait for the delivery the page is
// running and then go in one more: a few evaluations, not one an event. The
// listener counts the evaluations that reach it: calls in one evaluation run
// before its microtasks.
TEST(Threads, EventsThatArriveWhileThePageIsBusyReachItInAFewEvaluations) {
  REQUIRE_NAME_MAPPING();
  Pos p;
  ASSERT_TRUE(p.start()) << p.program->output();
  ASSERT_TRUE(p.driver
                  ->run(R"(
    window.__paced = [];
    window.__evaluations = 0;
    var open = false;
    window.ipcRenderer.on('paced', function (e, payload) {
      window.__paced.push(payload.i);
      if (open) return;
      open = true;
      window.__evaluations++;
      Promise.resolve().then(function () { open = false; });
    });
    return 1;)")
                  .is_number());
  const int n = 200;
  EXPECT_EQ(
      invoke(*p.driver, "probe_emit_later", {{"channel", "paced"}, {"count", n}, {"delayMs", 3000}, {"gapMs", 5}}),
      (Json{{"resolved", nullptr}}));
  // The alert is up long before the first event (the events wait 3 s).
  ASSERT_TRUE(p.driver->run("setTimeout(function () { alert('Table 4 is waiting'); }, 100); return 1").is_number());
  ASSERT_TRUE(wait_until([&] { return p.times_in_output("probe: emitted " + std::to_string(n)) == 1; }, 60s))
      << p.program->output();
  ASSERT_TRUE(p.driver->accept_alert().ok());
  ASSERT_TRUE(wait_until([&] { return p.driver->run("return window.__paced.length") == n; }, 60s))
      << p.driver->run("return window.__paced.length");
  std::vector<int> expected(n);
  for (int i = 0; i < n; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(p.driver->run("return window.__paced"), Json(expected));
  const Json evaluations = p.driver->run("return window.__evaluations");
  ASSERT_TRUE(evaluations.is_number()) << evaluations;
  EXPECT_GE(evaluations.get<int>(), 1);
  EXPECT_LE(evaluations.get<int>(), 3) << "evaluations for " << n << " events";
}

// A page that never returns from a script: the delivery waits, the watch
// ends the page's process after its limit, and the page is loaded again;
// but not while the page's own dialog is up before the loop.
TEST(Threads, APageInALoopIsEndedAndLoadedAgainOnceItsDialogIsClosed) {
  REQUIRE_NAME_MAPPING();
  Pos p(ProgramOptions().arg("--unresponsive-page-limit=2000"));
  ASSERT_TRUE(p.start()) << p.program->output();
  ASSERT_TRUE(p.driver->run("window.__before = true; return 1").is_number());
  EXPECT_EQ(invoke(*p.driver, "probe_emit_later", {{"channel", "burst"}, {"count", 1}, {"delayMs", 1000}}),
            (Json{{"resolved", nullptr}}));
  const std::string loop = "setTimeout(function () { alert('Close me'); for (;;) {} }, 300); return 1";
  ASSERT_TRUE(p.driver->run(loop).is_number());
  ASSERT_TRUE(wait_until([&] { return p.times_in_output("probe: emitted 1") == 1; })) << p.program->output();
  EXPECT_TRUE(stays_true([&] { return p.times_in_output("ending its process") == 0; }, 4s)) << p.program->output();
  ASSERT_TRUE(p.driver->accept_alert().ok());
  ASSERT_TRUE(
      wait_until([&] { return p.times_in_output("window main: the page has not answered for 2000 ms") == 1; }, 60s))
      << p.program->output();
  ASSERT_TRUE(wait_until([&] { return p.times_in_output("window main: the page's process ended") == 1; }))
      << p.program->output();
  // A new document of the same page, which answers again (to a new session:
  // the old one went with the process).
  ASSERT_TRUE(wait_until([&] { return p.times_in_output("probe: page finished main " + p.url) == 2; }, 60s))
      << p.program->output();
  p.driver.reset();
  p.driver.emplace(*p.program);
  ASSERT_TRUE(p.driver->ok()) << p.driver->error();
  EXPECT_EQ(p.driver->run("return [location.href, window.__before === undefined, typeof window.ipcRenderer]"),
            (Json{p.url, true, "object"}));
}

// A channel's reply reaches the page before the call resolves, every time.
TEST(Threads, APageCallResolvesAfterItsReply) {
  REQUIRE_NAME_MAPPING();
  TcpPrinter printer;
  Pos p;
  ASSERT_TRUE(p.start()) << p.program->output();
  struct Case {
    std::string channel, reply;
    Json arg;
  };
  const Case cases[] = {{"machineuid", "machineuid-reply", nullptr},
                        {"printContent", "printContentResponse", print_job("", printer.port())}};
  for (const auto& c : cases) {
    auto order = p.driver->execute_async(R"(
      var channel = arguments[0], reply = arguments[1], arg = arguments[2], done = arguments[3];
      var order = [];
      window.ipcRenderer.on(reply, function () { order.push('reply'); });
      function one(i) {
        if (i === 40) return done(order);
        if (arg) arg.printId = 'order-' + i;
        window.__HALVI_IPC__.invoke('hv_send', {channel: channel, arg: arg}).then(function () {
          order.push('resolved');
          one(i + 1);
        }, function (e) { done(['rejected', String(e)]); });
      }
      one(0);)",
                                         {c.channel, c.reply, c.arg});
    ASSERT_TRUE(order) << order.error();
    Json expected = Json::array();
    for (int i = 0; i < 40; ++i) expected.push_back("reply"), expected.push_back("resolved");
    EXPECT_EQ(*order, expected) << c.channel;
  }
  EXPECT_EQ(printer.jobs().size(), 40u);
}
