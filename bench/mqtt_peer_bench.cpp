// The order connection against a real broker on loopback: how many small
// JSON messages per second go through mqtt::handle_message to the POS page,
// and how long one message takes from the order server's publish to the
// page event (p50 and p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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
  Status eval(std::string script) override {
    if (script.find("subscribe-mqtt-message") == std::string::npos) return ok();
    auto at = script.find("\"t\":");
    if (at != std::string::npos) {
      std::int64_t sent = std::strtoll(script.c_str() + at + 4, nullptr, 10);
      std::lock_guard l(mutex_);
      latencies_.push_back(now_ns() - sent);
    }
    ++count_;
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

// A burst of 10,000 small JSON messages from a second client.
void BM_BurstThroughput(benchmark::State& state) {
  auto& w = world();
  const int burst = 10000;
  const int qos = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::size_t start_count = w.shell.page->count();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < burst; ++i)
      while (!w.publisher->publish("bench/orders", order_message(i, false), qos)) std::this_thread::yield();
    if (!w.wait_for(start_count + burst)) {
      state.SkipWithError("messages did not arrive");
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

}  // namespace

BENCHMARK_MAIN();
