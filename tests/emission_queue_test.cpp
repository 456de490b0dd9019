// The page-event queue of a window, through the fake shell: order, bursts,
// the trust check at delivery, a window that goes with events pending, and
// the bound on what waits for a page that takes nothing.
#include "emission_queue.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "fake_shell.hpp"
#include "halvi/build_config.hpp"
#include "sandbox.hpp"

namespace halvi {
namespace {

using testing::FakeShell;

const std::string domain(build::vendor_domain);

// Where each event's payload stands in the script, in the order pushed.
std::vector<std::size_t> places(const std::string& script, int n) {
  std::vector<std::size_t> at;
  for (int i = 0; i < n; ++i) at.push_back(script.find(bridge::js_string_literal(dump_compact(Json{{"i", i}})) + ")"));
  return at;
}

TEST(EmissionQueue, ABurstIsOneEvaluationInTheOrderQueued) {
  FakeShell shell;
  auto view = shell.add_window("main", "https://pos." + domain + "/");
  view->hold_deliveries(true);
  for (int i = 0; i < 500; ++i) bridge::reply_to_page(*view, "orders", Json{{"i", i}});
  EXPECT_EQ(view->arranged_deliveries(), 1);
  EXPECT_TRUE(view->evals().empty());
  EXPECT_EQ(view->queued_events(), 500u);

  EXPECT_FALSE(view->run_turn());
  ASSERT_EQ(view->evals().size(), 1u);
  const std::string script = view->evals()[0];
  auto at = places(script, 500);
  for (std::size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << i;
    }
  }
  // One receiver, and each event in its own try with its own origin check.
  EXPECT_EQ(script.find(std::string(bridge::emission_receiver())),
            script.rfind(std::string(bridge::emission_receiver())));
  std::size_t tries = 0;
  for (std::size_t p = script.find("try{r(o,"); p != std::string::npos; p = script.find("try{r(o,", p + 1)) ++tries;
  EXPECT_EQ(tries, 500u);
  EXPECT_NE(script.find(bridge::js_string_literal("https://pos." + domain)), std::string::npos);
  EXPECT_EQ(view->queued_events(), 0u);

  // The next event arranges a new delivery; alone, it is the plain script.
  bridge::reply_to_page(*view, "orders", Json{{"i", 500}});
  EXPECT_EQ(view->arranged_deliveries(), 2);
  EXPECT_FALSE(view->run_turn());
  ASSERT_EQ(view->evals().size(), 2u);
  EXPECT_EQ(view->evals()[1], bridge::emission_script("https://pos." + domain, "orders", Json{{"i", 500}}));
}

TEST(EmissionQueue, ALargeBurstTakesAFewTurnsAndKeepsItsOrder) {
  FakeShell shell;
  auto view = shell.add_window("main", "https://pos." + domain + "/");
  view->hold_deliveries(true);
  const std::string filler(10'000, 'x');
  const int n = 400;  // about 4 MB
  for (int i = 0; i < n; ++i) bridge::reply_to_page(*view, "orders", Json{{"i", i}, {"z", filler}});
  int turns = 1;
  while (view->run_turn()) ++turns;
  EXPECT_EQ(view->arranged_deliveries(), 1);
  EXPECT_GE(turns, 4);
  EXPECT_LE(turns, 6);
  auto evals = view->evals();
  ASSERT_EQ(evals.size(), static_cast<std::size_t>(turns));
  int next = 0;
  for (const auto& script : evals) {
    EXPECT_LE(script.size(), bridge::EmissionQueue::max_script_bytes + 2 * filler.size());
    for (std::size_t p = script.find("\\\"i\\\":"); p != std::string::npos; p = script.find("\\\"i\\\":", p + 1))
      EXPECT_EQ(std::stoi(script.substr(p + 6)), next++);
  }
  EXPECT_EQ(next, n);
}

TEST(EmissionQueue, APageNotTrustedAtDeliveryGetsNothing) {
  FakeShell shell;
  auto view = shell.add_window("main", "https://pos." + domain + "/");
  view->hold_deliveries(true);
  for (const std::string& address :
       std::vector<std::string>{"https://evil.test/", "halvi://localhost/index.html", "http://pos." + domain + "/"}) {
    for (int i = 0; i < 3; ++i) bridge::reply_to_page(*view, "orders", Json{{"i", i}});
    view->set_url(address);  // navigated away before the main loop's turn
    EXPECT_FALSE(view->run_turn());
    EXPECT_TRUE(view->evals().empty()) << address;
    EXPECT_EQ(view->queued_events(), 0u);  // dropped, not kept for later
    view->set_url("https://pos." + domain + "/");
  }
  bridge::reply_to_page(*view, "orders", Json{{"i", 1}});
  view->fail_url(true);  // no page at delivery
  EXPECT_FALSE(view->run_turn());
  EXPECT_EQ(view->eval_attempts(), 0);

  // Sent while one trusted page was shown, delivered to another: meant for
  // the origin of the page at delivery, which the page checks again.
  view->fail_url(false);
  bridge::reply_to_page(*view, "orders", Json{{"i", 2}});
  view->set_url("https://office." + domain + "/");
  EXPECT_FALSE(view->run_turn());
  ASSERT_EQ(view->evals().size(), 1u);
  EXPECT_EQ(view->evals()[0], bridge::emission_script("https://office." + domain, "orders", Json{{"i", 2}}));
}

// The numbers `i` of the events a script carries, in its order.
std::vector<int> numbers_in(const std::string& script) {
  const std::string key = R"(\"i\":)";
  std::vector<int> out;
  for (auto at = script.find(key); at != std::string::npos; at = script.find(key, at + 1))
    out.push_back(std::atoi(script.c_str() + at + key.size()));
  return out;
}

TEST(EmissionQueue, APageThatTakesNothingKeepsTheNewestWithinTheBoundWithOneWarningAnEpisode) {
  testing::LogCapture logs;
  bridge::EmissionQueue queue(10'000);  // bytes: about ten of these events
  const std::string pad(900, 'x');
  const std::string page = "https://pos." + domain + "/";
  const std::string warning = "dropping the oldest";
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.message.find(warning) != std::string::npos ? 1 : 0;
    return n;
  };
  for (int episode = 0; episode < 2; ++episode) {
    const int first = episode * 100;
    for (int i = first; i < first + 100; ++i) queue.push({"orders", dump_compact(Json{{"i", i}, {"z", pad}})});
    EXPECT_LE(queue.size(), 11u);
    EXPECT_EQ(warnings(), static_cast<std::size_t>(episode + 1));
    // What is left is the newest, in order, and all of it reaches the page.
    std::vector<int> seen;
    bridge::EmissionQueue::Delivery delivery;
    do {
      delivery = queue.take(page);
      if (delivery.script)
        for (int i : numbers_in(*delivery.script)) seen.push_back(i);
    } while (delivery.more);
    ASSERT_GE(seen.size(), 9u);
    for (std::size_t k = 0; k < seen.size(); ++k)
      EXPECT_EQ(seen[k], first + 100 - static_cast<int>(seen.size()) + static_cast<int>(k));
    // Every event pushed is settled, the dropped ones included.
    EXPECT_EQ(delivery.through, queue.pushed());
    EXPECT_EQ(queue.pushed(), static_cast<std::uint64_t>(first + 100));
  }
  // Events dropped for an untrusted page are settled too.
  queue.push({"orders", "1"});
  EXPECT_EQ(queue.take(std::string_view("https://evil.test/")).through, queue.pushed());
}

TEST(EmissionQueue, AWindowClosedWithEventsPendingDropsThem) {
  FakeShell shell;
  auto view = shell.add_window("main", "https://pos." + domain + "/");
  view->hold_deliveries(true);
  for (int i = 0; i < 10; ++i) bridge::reply_to_page(*view, "orders", Json{{"i", i}});
  ASSERT_TRUE(shell.request_close("main"));
  EXPECT_EQ(view->queued_events(), 0u);
  EXPECT_FALSE(view->run_turn());  // the delivery arranged before finds nothing
  bridge::reply_to_page(*view, "orders", Json{{"i", 10}});
  EXPECT_FALSE(view->emit({"orders", "1"}).ok());
  EXPECT_FALSE(view->run_turn());
  EXPECT_EQ(view->eval_attempts(), 0);
  EXPECT_EQ(view->arranged_deliveries(), 1);
}

TEST(EmissionQueue, SendersOnManyThreadsEachKeepTheirOrder) {
  FakeShell shell;
  auto view = shell.add_window("main", "https://pos." + domain + "/");
  view->hold_deliveries(true);
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done) view->run_turn();
    while (view->run_turn()) {
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) bridge::reply_to_page(*view, "orders", Json{{"t", t}, {"i", i}});
    });
  for (auto& s : senders) s.join();
  done = true;
  loop.join();
  view->run_turn();
  std::vector<int> next(4, 0);
  std::size_t events = 0;
  for (const auto& script : view->evals()) {
    for (std::size_t p = script.find("\\\"i\\\":"); p != std::string::npos; p = script.find("\\\"i\\\":", p + 1)) {
      int i = std::stoi(script.substr(p + 6));
      auto tp = script.find("\\\"t\\\":", p);
      ASSERT_NE(tp, std::string::npos);
      int t = std::stoi(script.substr(tp + 6));
      EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
      ++events;
    }
  }
  EXPECT_EQ(events, 8000u);
  EXPECT_LT(view->evals().size(), 8000u);
}

}  // namespace
}  // namespace halvi
