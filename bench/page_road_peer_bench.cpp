// The road a print job takes in the shop: the POS page of the real program
// (its window on the display tests' private desktop) sends the 200-command
// receipt with ipcRenderer.send('printContent', ...), and a printer on
// loopback takes it. Measured: page send -> last byte at the printer, and
// last byte -> the reply at the page (p50, p99, max, in ms), one job at a
// time on an otherwise idle program; beside them, in the same run, a page
// fetch() POST of the same JSON to an HTTP server on loopback, the road a
// browser-based print bridge would take. The page is https, so its fetch goes
// to the test desktop's own HTTPS server (Python's, on loopback, same origin):
// WebKit refuses plain http from it.
//
// The page stamps a job with Date.now() and the printer here with the wall
// clock: the same system clock, the page's to the millisecond, so the two
// legs are good to about 1 ms each; the fetch round trip is the page's own
// performance.now(), whose step the engine sets (`page_clock_step_ms`).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop.hpp"
#include "receipt.hpp"

using namespace halvi;
using namespace halvi::testing;
using namespace std::chrono_literals;

namespace {

double wall_ms() {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) /
         1000.0;
}

// A raw printer on loopback that notes when the last byte of each job came.
class TimedPrinter {
 public:
  TimedPrinter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("printer: cannot listen");
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TimedPrinter() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<double> last_bytes() {
    std::lock_guard l(mutex_);
    return last_;
  }

 private:
  void run() {
    std::vector<char> buffer(1 << 16);
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      double last = 0;
      for (;;) {
        auto got = ::read(c, buffer.data(), buffer.size());
        if (got <= 0) break;
        last = wall_ms();
      }
      ::close(c);
      if (last == 0) continue;  // a connection that sent nothing
      std::lock_guard l(mutex_);
      last_.push_back(last);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<double> last_;
};

// Sends the jobs one at a time (the next once the reply came, after a pause
// that leaves the program idle), then posts the same JSON with fetch().
const char* pos_page = R"(<!doctype html><meta charset="utf-8"><title>POS</title>
<script>
  window.__runJobs = function (job, count, pause, done) {
    var r = require('electron').ipcRenderer;
    var now = Date.now;
    var sent = [], replied = [], i = 0;
    function end(result) {
      r.removeListener('printContentResponse', onReply);
      done(result);
    }
    function onReply(e, p) {
      replied.push(now());
      if (!p.success) return end({error: p.error});
      if (++i === count) return end({sent: sent, replied: replied});
      setTimeout(one, pause);
    }
    r.on('printContentResponse', onReply);
    function one() {
      job.printId = 'bench-' + Date.now() + '-' + i;
      sent.push(now());
      r.send('printContent', job);
    }
    one();
  };
  window.__runFetches = function (url, body, count, pause, done) {
    var now = function () { return performance.timeOrigin + performance.now(); };
    var trips = [], i = 0;
    function one() {
      var t = now();
      fetch(url, {method: 'POST', body: body, mode: 'no-cors', cache: 'no-store'}).then(function (res) {
        return res.text();
      }).then(function () {
        trips.push(now() - t);
        if (++i === count) return done({trips: trips});
        setTimeout(one, pause);
      }, function (e) { done({error: String(e)}); });
    }
    one();
  };
  window.__clockStep = function () {
    var step = Infinity, last = performance.now();
    for (var k = 0; k < 100000 && step > 0.001; k++) {
      var t = performance.now();
      if (t !== last) { step = Math.min(step, t - last); last = t; }
    }
    return step;
  };
</script>)";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
  state.counters[name + "_p50_ms"] = percentile(ms, 0.50);
  state.counters[name + "_p99_ms"] = percentile(ms, 0.99);
  state.counters[name + "_max_ms"] = percentile(ms, 1.0);
}

void BM_PagePrintRoad(benchmark::State& state) {
  if (!Desktop::can_map_names()) {
    state.SkipWithError("no private mount namespace here (run as root)");
    return;
  }
  const int jobs = static_cast<int>(state.range(0));
  const int pause_ms = 20;
  for (auto _ : state) {
    TimedPrinter printer;
    PosWindow p(std::map<std::string, std::string>{{"pos.html", pos_page}});
    if (!p.start()) {
      state.SkipWithError("the program did not start");
      return;
    }
    const Json job = {{"printerType", "network"},
                      {"option", {{"host", "127.0.0.1"}, {"port", printer.port()}}},
                      {"data", Json::parse(receipt_text())}};
    // A few jobs first: the connection's and the page's first-use costs.
    for (int warm : {0, 1}) {
      auto r = p.driver->execute_async("window.__runJobs(arguments[0], arguments[1], arguments[2], arguments[3]);",
                                       {job, warm == 0 ? 5 : jobs, pause_ms});
      if (!r || !r->contains("sent")) {
        state.SkipWithError(("jobs: " + (r ? r->dump() : r.error())).c_str());
        return;
      }
      if (warm == 0) continue;
      const auto& sent = (*r)["sent"];
      const auto& replied = (*r)["replied"];
      // The printer notes a job when its connection ends, which may be just
      // after the reply.
      const std::size_t base = 5;
      if (!wait_until([&] { return printer.last_bytes().size() == base + sent.size(); }, 10s)) {
        state.SkipWithError(("the printer got " + std::to_string(printer.last_bytes().size()) + " jobs").c_str());
        return;
      }
      auto last = printer.last_bytes();
      std::vector<double> to_printer, to_reply;
      for (std::size_t i = 0; i < sent.size(); ++i) {
        to_printer.push_back(last[base + i] - sent[i].get<double>());
        to_reply.push_back(replied[i].get<double>() - last[base + i]);
      }
      report(state, "send_to_last_byte", to_printer);
      report(state, "last_byte_to_reply", to_reply);
    }
    auto f = p.driver->execute_async(
        "window.__runFetches(arguments[0], arguments[1], arguments[2], arguments[3], "
        "arguments[4]);",
        {p.desktop.https_url("pos.halvi.example", "/print"), dump_compact(job), jobs, pause_ms});
    if (!f || !f->contains("trips")) {
      state.SkipWithError(("fetch: " + (f ? f->dump() : f.error())).c_str());
      return;
    }
    std::vector<double> trips;
    for (const auto& t : (*f)["trips"]) trips.push_back(t.get<double>());
    report(state, "fetch_round_trip", trips);
    auto step = p.driver->execute("return window.__clockStep()");
    state.counters["page_clock_step_ms"] = step && step->is_number() ? step->get<double>() : -1;
    state.counters["jobs"] = jobs;
  }
}
BENCHMARK(BM_PagePrintRoad)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
