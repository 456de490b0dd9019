// The order connection against a real broker on loopback: how many small
// JSON messages per second go through mqtt::handle_message to the POS page,
// and how long one message takes from the order server's publish to the
// page event (p50 and p99); once with the fake shell (the core alone) and
// once into the page of the real program (its window on the display tests'
// private desktop), with the broker's drops and the ratio of the two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop.hpp"
#include "fake_shell.hpp"
#include "logging.hpp"
#include "mqtt.hpp"
#include "mqtt_broker.hpp"
#include "sandbox.hpp"

using namespace halvi;
using namespace halvi::testing;
using namespace std::chrono_literals;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The POS page: counts page events and keeps the latency of each message
// that carries its publish time ("t", steady nanoseconds).
class CountingPage : public FakeWebview {
 public:
  explicit CountingPage(FakeShell* shell) : FakeWebview(shell, spec()) {}
  // One evaluation carries every event queued in one turn.
  Status eval(std::string script) override {
    const std::string_view channel = "subscribe-mqtt-message";
    for (std::size_t at = script.find(channel); at != std::string::npos; at = script.find(channel, at + 1)) {
      auto t = script.find("\\\"t\\\":", at);
      auto next = script.find(channel, at + 1);
      if (t != std::string::npos && t < next) {
        std::int64_t sent = std::strtoll(script.c_str() + t + 6, nullptr, 10);
        std::lock_guard l(mutex_);
        latencies_.push_back(now_ns() - sent);
      }
      ++count_;
    }
    return ok();
  }
  std::size_t count() const { return count_; }
  std::vector<std::int64_t> take_latencies() {
    std::lock_guard l(mutex_);
    return std::exchange(latencies_, {});
  }

 private:
  static shell::WindowSpec spec() {
    shell::WindowSpec s;
    s.label = "main";
    s.url = "https://pos.halvi.example/";
    return s;
  }
  std::atomic<std::size_t> count_{0};
  std::mutex mutex_;
  std::vector<std::int64_t> latencies_;
};

class BenchShell : public FakeShell {
 public:
  BenchShell() : page(std::make_shared<CountingPage>(this)) {}
  std::shared_ptr<shell::Webview> window(std::string_view label) override {
    return label == "main" ? page : FakeShell::window(label);
  }
  std::shared_ptr<CountingPage> page;
};

struct World {
  World() {
    logging::set_level(spdlog::level::warn);
    broker.start();
    app = make_app(shell, sandbox.folders());
    app->runtime = &runtime;
    Details d;
    d.host_address = "127.0.0.1";
    d.port = broker.port();
    d.settings = Credentials{"halvi-bench", "pos", "s3cret"};
    d.topic = "bench/#";
    auto connected = run_on_strand(runtime, mqtt::connect(app, d));
    if (!connected.ok()) throw std::runtime_error(connected.error());
    // Connected is said at the broker's acknowledgement of the connection;
    // what is published before it has the subscription goes nowhere.
    if (!broker.wait_for_log("halvi-bench 1 bench/#")) throw std::runtime_error("not subscribed");
    publisher = std::make_unique<TestPublisher>(broker.port(), "pos", "s3cret");
  }
  bool wait_for(std::size_t count, std::chrono::seconds timeout = 60s) {
    return wait_until([&] { return shell.page->count() >= count; }, timeout);
  }

  Sandbox sandbox;
  BenchShell shell;
  MosquittoBroker broker;
  AppHandle app;
  Runtime runtime{4};
  std::unique_ptr<TestPublisher> publisher;
};

World& world() {
  static World w;
  return w;
}

std::string order_message(int i, bool timed) {
  std::string m = R"({"id":)" + std::to_string(i) + R"(,"status":"new","total":12.5)";
  if (timed) m += R"(,"t":)" + std::to_string(now_ns());
  return m + "}";
}

// The broker warns once per run of drops, so its lines count episodes; what
// was lost is counted by the page ("lost").
constexpr std::string_view dropped_line = "Outgoing messages are being dropped";

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// How far a paced QoS 1 publisher may run ahead of the page.
constexpr std::size_t paced_ahead = 100;

// A burst of 10,000 small JSON messages from a second client.
void BM_BurstThroughput(benchmark::State& state) {
  auto& w = world();
  const int burst = 10000;
  const int qos = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::size_t start_count = w.shell.page->count();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < burst; ++i) {
      // QoS 1 is paced: the broker queues at most 1,000 messages for a
      // subscriber, and a publisher that runs further ahead has the rest
      // dropped, which is not what this measures.
      while (qos > 0 && static_cast<std::size_t>(i) > w.shell.page->count() - start_count + paced_ahead)
        std::this_thread::yield();
      while (!w.publisher->publish("bench/orders", order_message(i, false), qos)) std::this_thread::yield();
    }
    if (!w.wait_for(start_count + burst, 20s)) {
      state.SkipWithError(("messages did not arrive: " + std::to_string(w.shell.page->count() - start_count) + " of " +
                           std::to_string(burst) + ", broker drop warnings " +
                           std::to_string(count_of(w.broker.log_text(), dropped_line)))
                              .c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["msgs_per_s"] = benchmark::Counter(
      static_cast<double>(burst) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BurstThroughput)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One message at a time: publish, wait for the page event, next.
void BM_PublishToPageLatency(benchmark::State& state) {
  auto& w = world();
  const int messages = 1000;
  std::vector<std::int64_t> all;
  for (auto _ : state) {
    w.shell.page->take_latencies();
    for (int i = 0; i < messages; ++i) {
      std::size_t before = w.shell.page->count();
      w.publisher->publish("bench/orders", order_message(i, true), 1);
      if (!w.wait_for(before + 1, 10s)) {
        state.SkipWithError("message did not arrive");
        return;
      }
    }
    auto l = w.shell.page->take_latencies();
    all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : static_cast<double>(all[static_cast<std::size_t>(p * (all.size() - 1))]) / 1000.0;
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = all.empty() ? 0.0 : static_cast<double>(all.back()) / 1000.0;
}
BENCHMARK(BM_PublishToPageLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// The handling alone, without the broker: parse, envelope, page event.
void BM_HandleMessageAlone(benchmark::State& state) {
  auto& w = world();
  const std::string payload = order_message(1, false);
  for (auto _ : state) mqtt::handle_message(w.app, "bench/orders", payload);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HandleMessageAlone);

// ---------------------------------------------------------------------------
// 50,000 QoS 1 messages published back to back, at the broker's defaults
// (20 in flight, 1,000 queued per subscriber): into the core with the fake
// shell, and into the page of the real program.

constexpr int window_messages = 50'000;
double wall_ms() {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) /
         1000.0;
}

struct WindowFigures {
  double rate = 0;
};
WindowFigures core_figures, page_figures;

double percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
}

void BM_Qos1BackToBack_Core(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    std::size_t drops_before = count_of(w.broker.log_text(), dropped_line);
    w.shell.page->take_latencies();
    std::size_t start_count = w.shell.page->count();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < window_messages; ++i)
      while (!w.publisher->publish("bench/orders", order_message(i, true), 1)) std::this_thread::yield();
    // Waits until nothing more comes: what the broker dropped never does.
    std::size_t seen = 0;
    auto last = std::chrono::steady_clock::now();
    while (w.shell.page->count() - start_count < static_cast<std::size_t>(window_messages)) {
      std::this_thread::sleep_for(5ms);
      std::size_t now_seen = w.shell.page->count() - start_count;
      if (now_seen != seen) {
        seen = now_seen;
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last > 3s) {
        break;
      }
    }
    double seconds = std::chrono::duration<double>(last - start).count();
    std::size_t got = w.shell.page->count() - start_count;
    auto l = w.shell.page->take_latencies();
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = static_cast<double>(got) / seconds;
    state.counters["received"] = static_cast<double>(got);
    state.counters["lost"] = static_cast<double>(window_messages) - static_cast<double>(got);
    state.counters["broker_drops"] = static_cast<double>(count_of(w.broker.log_text(), dropped_line) - drops_before);
    state.counters["p50_us"] = percentile(l, 0.50);
    state.counters["p99_us"] = percentile(l, 0.99);
    core_figures.rate = static_cast<double>(got) / seconds;
  }
}
BENCHMARK(BM_Qos1BackToBack_Core)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The POS page of the real program: counts the order events, checks that
// each arrives once and in order, and keeps publish -> event times (wall
// clock in ms; the engine gives the page's clock to the millisecond).
const char* counting_pos_page = R"(<!doctype html><meta charset="utf-8"><title>POS</title>
<script>
  window.__n = 0; window.__next = 0; window.__wrong = 0; window.__lat = []; window.__last = 0; window.__reply = null;
  var r = require('electron').ipcRenderer;
  r.on('connect-mqtt-reply', function (e, p) { window.__reply = p; });
  r.on('subscribe-mqtt-message', function (e, p) {
    var m = p.data.data;
    var now = performance.timeOrigin + performance.now();
    if (m.id !== window.__next) window.__wrong++;
    window.__next = m.id + 1;
    window.__n++;
    window.__lat.push(now - m.w);
    window.__last = now;
  });
  window.__figures = function () {
    var l = window.__lat.slice().sort(function (a, b) { return a - b; });
    function at(p) { return l.length ? l[Math.floor(p * (l.length - 1))] : 0; }
    return {n: window.__n, wrong: window.__wrong, last: window.__last, p50: at(0.5), p99: at(0.99), max: at(1)};
  };
</script>)";

void BM_Qos1BackToBack_RealWindow(benchmark::State& state) {
  if (!Desktop::can_map_names()) {
    state.SkipWithError("no private mount namespace here (run as root)");
    return;
  }
  for (auto _ : state) {
    MosquittoBroker broker;
    broker.start();
    PosWindow p({{"pos.html", counting_pos_page}}, ProgramOptions().with_probe());
    if (!p.start()) {
      state.SkipWithError("the program did not start");
      return;
    }
    WebDriver& driver = *p.driver;
    Json connect = {{"host", "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/mqtt"},
                    {"port", std::to_string(broker.port())},
                    {"settings", {{"clientId", "halvi-window"}, {"username", "pos"}, {"password", "s3cret"}}},
                    {"topic", "bench/orders"}};
    (void)driver.execute("window.ipcRenderer.send('connect-mqtt', arguments[0]); return 1", Json{connect});
    if (!wait_until([&] { return driver.run("return window.__reply !== null") == true; }, 20s) ||
        !broker.wait_for_log("halvi-window 1 bench/orders")) {
      state.SkipWithError("the program did not connect");
      return;
    }
    TestPublisher publisher(broker.port(), "pos", "s3cret");
    if (!wait_until([&] { return publisher.connected(); }, 10s)) {
      state.SkipWithError("the publisher did not connect");
      return;
    }
    // Arg 0: back to back; otherwise paced at that many messages a second,
    // sleeping until each one is due: a publisher that spins takes most of a
    // core from the program it measures.
    const auto rate = static_cast<double>(state.range(0));
    const double start = wall_ms();
    for (int i = 0; i < window_messages; ++i) {
      if (rate > 0) {
        const double ahead = start + 1000.0 * i / rate - wall_ms();
        if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ahead));
      }
      std::string m = R"({"id":)" + std::to_string(i) + R"(,"status":"new","total":12.5,"w":)";
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%.3f", wall_ms());
      m += stamp;
      m += "}";
      while (!publisher.publish("bench/orders", m, 1)) std::this_thread::yield();
    }
    const double published = wall_ms();
    Json seen = 0;
    auto last_change = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(50ms);
      Json n = driver.run("return window.__n");
      if (n == window_messages) break;
      if (n != seen) {
        seen = n;
        last_change = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_change > 5s) {
        break;
      }
    }
    Json f = driver.run("return window.__figures()");
    const double n = f.value("n", 0.0);
    const double seconds = (f.value("last", start) - start) / 1000.0;
    state.SetIterationTime(std::max(seconds, 1e-6));
    state.counters["msgs_per_s"] = seconds > 0 ? n / seconds : 0;
    state.counters["received"] = n;
    state.counters["lost"] = window_messages - n;
    state.counters["out_of_order"] = f.value("wrong", 0.0);
    state.counters["broker_drops"] = static_cast<double>(count_of(broker.log_text(), dropped_line));
    state.counters["p50_ms"] = f.value("p50", 0.0);
    state.counters["p99_ms"] = f.value("p99", 0.0);
    state.counters["max_ms"] = f.value("max", 0.0);
    state.counters["publish_s"] = (published - start) / 1000.0;
    if (rate == 0) page_figures.rate = seconds > 0 ? n / seconds : 0;
  }
}
BENCHMARK(BM_Qos1BackToBack_RealWindow)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(20'000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (core_figures.rate > 0 && page_figures.rate > 0)
    std::printf("QoS 1 back to back: real window %.0f msg/s, core with the fake shell %.0f msg/s, ratio %.2f\n",
                page_figures.rate, core_figures.rate, page_figures.rate / core_figures.rate);
  benchmark::Shutdown();
  return 0;
}
