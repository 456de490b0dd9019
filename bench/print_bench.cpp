// The print path without a window: a job's JSON text in, parsed, read,
// rendered (the 200-command receipt of bench/escpos_receipt.json),
// dispatched through the printer's lock and sent over TCP, until the bytes
// have arrived at a printer listening on loopback.
//
// BM_SingleJob: latency of one job at a time, from its text to the printer
// seeing the end of its bytes (p50_us, p99_us) and to the job's outcome
// (done_p50_us, done_p99_us), and the CPU time of the whole process per job,
// beside the floor from the same run: a raw loopback job of the same bytes
// (connect, send, shutdown, the printer sees the end), alternating with the
// jobs, and the ratios of the two.
// BM_TenPrintersTwoHundredJobs: 10 printers x 200 jobs with distinct print
// ids submitted at once; checks every job arrived exactly once.
// BM_MemoryOverTwoThousandJobs: RSS and PSS before and after 2,000 such jobs,
// and after 10,000.
// GCC 12 -O3 reports string concatenation as overlapping memcpy (a false
// positive of the compiler's, bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "print.hpp"
#include "receipt.hpp"
#include "state.hpp"

using namespace halvi;

namespace {

// A raw TCP printer on 127.0.0.1: reads each connection to its end and
// keeps the job marker ("JOB <id>") it finds in it.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 256) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Receiver() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  void wait_for(std::size_t n) {
    std::unique_lock l(mutex_);
    if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return done_ >= n; }))
      throw std::runtime_error("jobs did not arrive");
  }
  // When the printer last saw the end of a job's bytes.
  std::chrono::steady_clock::time_point last_arrival() {
    std::lock_guard l(mutex_);
    return last_arrival_;
  }
  std::map<std::string, int> markers() {
    std::lock_guard l(mutex_);
    return markers_;
  }
  // Drops the markers seen so far (the count stays), so that a long run
  // measures the program's memory, not the receiver's.
  void forget_markers() {
    std::lock_guard l(mutex_);
    markers_.clear();
  }

 private:
  void run() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string data;
      for (;;) {
        ssize_t n = ::read(c, buf.data(), buf.size());
        if (n <= 0) break;
        data.append(buf.data(), static_cast<std::size_t>(n));
      }
      const auto arrived = std::chrono::steady_clock::now();
      ::close(c);
      std::string marker;
      if (auto at = data.find("JOB "); at != std::string::npos) marker = data.substr(at, data.find('\n', at) - at);
      std::lock_guard l(mutex_);
      ++markers_[marker];
      ++done_;
      last_arrival_ = arrived;
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t done_ = 0;
  std::chrono::steady_clock::time_point last_arrival_;
  std::map<std::string, int> markers_;
};

struct Bench {
  // The runtime the program makes (app/startup.cpp).
  Bench() {
    app = std::make_shared<App>();
    app->runtime = &rt;
    app->state = std::make_shared<AppState>();
    app->state->machine_id = std::string(64, 'b');
    receipt = receipt_text();
  }
  // The job as the POS would send it.
  std::string job_text(std::uint16_t port, const std::string& id) const {
    std::string tail = R"({"type":"text","value":"JOB )" + id + R"("}])";
    std::string data = receipt.substr(0, receipt.rfind(']')) + "," + tail;
    return R"({"printId":")" + id + R"(","printerType":"network","option":{"host":"127.0.0.1","port":)" +
           std::to_string(port) + R"(},"data":)" + data + "}";
  }
  Runtime rt;
  AppHandle app;
  std::string receipt;
};

std::atomic<std::uint64_t> next_id{1};

// The text read as the program reads the page's and the order server's
// messages, and the job moved out of it.
Task<Result<std::string>> print_text(AppHandle app, std::string text) {
  Json parsed = parse_or_discarded(text);
  if (parsed.is_discarded()) co_return fail("not JSON");
  auto job = print::read_print_job(std::move(parsed));
  if (!job.ok()) co_return std::move(job).take_error();
  co_return co_await print::print_job(app, std::move(job).value());
}

Task<bool> checked(AppHandle app, std::string text) {
  auto r = co_await print_text(app, std::move(text));
  co_return r.ok() && *r == "Print Success";
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double process_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The floor: the same bytes over a fresh loopback connection, without the
// program: connect, send, shut the sending side, until the printer has read
// to the end. The time until the printer saw the end.
double raw_job(Receiver& printer, const escpos::Bytes& bytes, std::size_t seen) {
  const auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(printer.port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  printer.wait_for(seen);
  ::close(fd);
  return std::chrono::duration<double, std::micro>(printer.last_arrival() - start).count();
}

void BM_SingleJob(benchmark::State& state) {
  Bench bench;
  Receiver printer;
  // The bytes the program sends for such a job, for the floor.
  auto sample = print::read_print_job(Json::parse(bench.job_text(printer.port(), "raw")));
  if (!sample.ok()) throw std::runtime_error(sample.error());
  const escpos::Bytes raw_bytes = escpos::render(sample->data, print::job_width(*sample));
  std::vector<double> micros;
  std::vector<double> done_micros;
  std::vector<double> raw_micros;
  double cpu_us = 0;
  double raw_cpu_us = 0;
  std::size_t sent = 0;
  bool raw_first = false;
  auto raw = [&] {
    double c0 = process_cpu_us();
    raw_micros.push_back(raw_job(printer, raw_bytes, ++sent));
    raw_cpu_us += process_cpu_us() - c0;
  };
  for (auto _ : state) {
    std::string text = bench.job_text(printer.port(), "s" + std::to_string(next_id++));
    // Alternating which goes first, so that neither always finds the other's
    // leftovers (a closing socket, a waking thread).
    if (raw_first) raw();
    double c0 = process_cpu_us();
    auto start = std::chrono::steady_clock::now();
    bool ok = asio::co_spawn(bench.rt.io(), checked(bench.app, std::move(text)), asio::use_future).get();
    auto done = std::chrono::steady_clock::now();
    printer.wait_for(++sent);
    cpu_us += process_cpu_us() - c0;
    if (!ok) state.SkipWithError("job failed");
    micros.push_back(std::chrono::duration<double, std::micro>(printer.last_arrival() - start).count());
    done_micros.push_back(std::chrono::duration<double, std::micro>(done - start).count());
    if (!raw_first) raw();
    raw_first = !raw_first;
  }
  const double jobs = static_cast<double>(micros.size());
  const double raw_p50 = percentile(raw_micros, 0.50);
  const double raw_p99 = percentile(raw_micros, 0.99);
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["done_p50_us"] = percentile(done_micros, 0.50);
  state.counters["done_p99_us"] = percentile(done_micros, 0.99);
  state.counters["cpu_us_per_job"] = cpu_us / jobs;
  state.counters["raw_p50_us"] = raw_p50;
  state.counters["raw_p99_us"] = raw_p99;
  state.counters["raw_cpu_us_per_job"] = raw_cpu_us / jobs;
  state.counters["p50_ratio"] = percentile(micros, 0.50) / raw_p50;
  state.counters["p99_ratio"] = percentile(micros, 0.99) / raw_p99;
}
BENCHMARK(BM_SingleJob)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

void BM_TenPrintersTwoHundredJobs(benchmark::State& state) {
  constexpr int printers = 10;
  constexpr int jobs_each = 200;
  Bench bench;
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < printers; ++i) receivers.push_back(std::make_unique<Receiver>());
  std::size_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> texts;
    std::vector<std::string> ids;
    for (int j = 0; j < jobs_each; ++j)
      for (int p = 0; p < printers; ++p) {
        std::string id = "t" + std::to_string(next_id++);
        ids.push_back(id);
        texts.push_back(bench.job_text(receivers[static_cast<std::size_t>(p)]->port(), id));
      }
    state.ResumeTiming();
    std::vector<std::future<bool>> done;
    for (auto& t : texts) done.push_back(asio::co_spawn(bench.rt.io(), checked(bench.app, t), asio::use_future));
    std::size_t failed = 0;
    for (auto& f : done) failed += f.get() ? 0 : 1;
    ++rounds;
    for (auto& r : receivers) r->wait_for(rounds * jobs_each);
    state.PauseTiming();
    // Every job printed exactly once, on its own printer, none lost.
    std::size_t seen = 0;
    for (auto& r : receivers)
      for (auto& [marker, count] : r->markers()) {
        if (count != 1) state.SkipWithError("a job was printed twice");
        ++seen;
      }
    if (failed != 0 || seen != rounds * printers * jobs_each) state.SkipWithError("a job was lost");
    state.ResumeTiming();
  }
  state.counters["jobs_per_s"] =
      benchmark::Counter(static_cast<double>(rounds * printers * jobs_each), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TenPrintersTwoHundredJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Resident and proportional set sizes of this process, and the bytes the
// heap holds for live allocations, in KiB.
struct Memory {
  double rss_kib = 0;
  double pss_kib = 0;
  double heap_kib = 0;
};

double kib_field(const char* file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::strtod(line.c_str() + name.size(), nullptr);
  return -1;
}

// Freed heap pages go back to the system first, so that the figures show
// what is still in use rather than what the allocator keeps for later.
Memory memory_now() {
  ::malloc_trim(0);
  struct mallinfo2 heap = ::mallinfo2();
  return {kib_field("/proc/self/status", "VmRSS:"), kib_field("/proc/self/smaps_rollup", "Pss:"),
          static_cast<double>(heap.uordblks + heap.hblkhd) / 1024.0};
}

// 2,000 jobs (10 printers x 200) at once, then four more such rounds: the
// memory at the start, after the first 2,000 and after 10,000 jobs. The
// recent-id queue is bounded and each job's frames and buffers go when it
// ends, so the figures stay flat once the first round has warmed up.
void BM_MemoryOverTwoThousandJobs(benchmark::State& state) {
  constexpr int printers = 10;
  constexpr int jobs_each = 200;
  constexpr int rounds = 5;
  for (auto _ : state) {
    Bench bench;
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < printers; ++i) receivers.push_back(std::make_unique<Receiver>());
    const Memory start = memory_now();
    Memory after_first;
    std::size_t failed = 0;
    for (int round = 1; round <= rounds; ++round) {
      std::vector<std::future<bool>> done;
      for (int j = 0; j < jobs_each; ++j)
        for (int p = 0; p < printers; ++p)
          done.push_back(asio::co_spawn(
              bench.rt.io(),
              checked(bench.app,
                      bench.job_text(receivers[static_cast<std::size_t>(p)]->port(), "m" + std::to_string(next_id++))),
              asio::use_future));
      for (auto& f : done) failed += f.get() ? 0 : 1;
      for (auto& r : receivers) {
        r->wait_for(static_cast<std::size_t>(round * jobs_each));
        for (auto& [marker, count] : r->markers())
          if (count != 1) state.SkipWithError("a job was printed twice");
        r->forget_markers();
      }
      if (round == 1) after_first = memory_now();
    }
    const Memory end = memory_now();
    if (failed != 0) state.SkipWithError("a job failed");
    state.counters["rss_start_kib"] = start.rss_kib;
    state.counters["rss_after_2000_kib"] = after_first.rss_kib;
    state.counters["rss_after_10000_kib"] = end.rss_kib;
    state.counters["pss_start_kib"] = start.pss_kib;
    state.counters["pss_after_2000_kib"] = after_first.pss_kib;
    state.counters["pss_after_10000_kib"] = end.pss_kib;
    // The high-water mark: all 2,000 jobs of a round are in flight at once.
    state.counters["rss_peak_kib"] = kib_field("/proc/self/status", "VmHWM:");
    state.counters["heap_start_kib"] = start.heap_kib;
    state.counters["heap_after_2000_kib"] = after_first.heap_kib;
    state.counters["heap_after_10000_kib"] = end.heap_kib;
  }
}
BENCHMARK(BM_MemoryOverTwoThousandJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
