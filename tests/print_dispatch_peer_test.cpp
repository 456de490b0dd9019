// Printer dispatch over the network transport, against TCP printers on
// loopback that record, refuse, hang up, reset, never read or never answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <numeric>
#include <set>
#include <thread>

#include <csignal>

#include "desktop.hpp"
#include "fake_tools.hpp"
#include "mqtt_broker.hpp"
#include "print_fixture.hpp"
#include "tcp_printer.hpp"
#include "wait.hpp"

using namespace halvi;
using namespace halvi::testing;
using namespace std::chrono_literals;
using Mode = TcpPrinter::Mode;

namespace {

// Log target of print dispatch; retry lines are counted by it.
constexpr std::string_view print_target = print_log_target;

// One byte of each value 0..255, so the printer must receive every value unchanged.
print::Bytes all_byte_values() {
  print::Bytes b(256);
  std::iota(b.begin(), b.end(), 0);
  return b;
}

// Large enough that writing it blocks when the printer stops reading.
print::Bytes big_job(char fill, std::size_t size = 24u << 20) {
  return print::Bytes(size, static_cast<std::uint8_t>(fill));
}

using Dispatch = PrintFixture;

// A name server on loopback that takes every query and never answers.
class SilentNameServer {
 public:
  // Binds a non-blocking UDP socket on port 53 of `address`; `bound_` stays false if the socket or
  // bind fails, which the test asserts on.
  explicit SilentNameServer(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Copying is deleted so only one object owns and closes the descriptor.
  ~SilentNameServer() { ::close(fd_); }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  bool bound() const { return bound_; }

  // The names asked for so far.
  const std::set<std::string>& asked() {
    unsigned char packet[512];
    for (ssize_t n; (n = ::recv(fd_, packet, sizeof packet, 0)) > 12;) {
      std::string name;
      for (ssize_t i = 12; i < n && packet[i] != 0 && i + packet[i] < n; i += packet[i] + 1)
        name += (name.empty() ? "" : ".") + std::string(reinterpret_cast<char*>(packet) + i + 1, packet[i]);
      asked_.insert(name);
    }
    return asked_;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::set<std::string> asked_;
};

// Set only in the child run of the resolver test; it carries the address the silent name server
// binds.
constexpr const char* silent_resolver_variable = "HALVI_TEST_SILENT_RESOLVER";

}  // namespace

// The result is recorded under `net:host:port`, with the printer's address text as name and a time
// no earlier than the call.
TEST_F(Dispatch, NetworkJobArrivesByteForByteAndRecordsSuccess) {
  TcpPrinter printer;
  auto before = clock::system_now();
  auto status = dispatch(PrintTarget::network("127.0.0.1", printer.port()), all_byte_values());
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_TRUE(printer.wait_for_jobs(1));
  EXPECT_EQ(printer.jobs(), std::vector<std::string>{text_of(all_byte_values())});

  auto r = last_result("net:127.0.0.1:" + std::to_string(printer.port()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->error, "");
  EXPECT_EQ(r->kind, "network");
  EXPECT_EQ(r->name, printer.address_text());
  EXPECT_GE(r->at, before);
  EXPECT_EQ(retry_lines(), 0u);
}

// "localhost" is resolved before connecting; even with no bytes the printer records one job, an
// empty one.
TEST_F(Dispatch, HostNameIsResolvedAndEmptyJobStillConnects) {
  TcpPrinter printer;
  auto status = dispatch(PrintTarget::network("localhost", printer.port()), {});
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_TRUE(printer.wait_for_jobs(1));
  // Opened, nothing written, sending side shut down.
  EXPECT_EQ(printer.jobs(), std::vector<std::string>{""});
  EXPECT_TRUE(last_result("net:localhost:" + std::to_string(printer.port())));
}

// Each network failure is retried once: a missing address, a refused connect, a reset and a
// hang-up mid-job. The two stateful printers see two connections; the result keeps the final error
// text.
TEST_F(Dispatch, NetworkFailuresAreRetriedOnceWithTheirTexts) {
  RefusingPort refusing;
  const auto refused = refusing.port();
  TcpPrinter reset(Mode::Reset);
  TcpPrinter hangs_up(Mode::CloseAtOnce);
  struct Case {
    PrintTarget target;
    print::Bytes bytes;
    std::string error_prefix;
    TcpPrinter* printer;
  };
  const std::string refused_addr = "127.0.0.1:" + std::to_string(refused);
  std::vector<Case> cases = {
      {PrintTarget::network("", 9100), bytes_of("x"), "Printer IP address is missing", nullptr},
      {PrintTarget::network("127.0.0.1", refused), bytes_of("x"),
       "Could not connect to " + refused_addr + ": Connection refused", nullptr},
      {PrintTarget::network("127.0.0.1", reset.port()), big_job('r'),
       "Printer " + reset.address_text() + " closed the connection before the whole job arrived", &reset},
      {PrintTarget::network("127.0.0.1", hangs_up.port()), big_job('h'),
       "Printer " + hangs_up.address_text() + " closed the connection before the whole job arrived", &hangs_up},
  };
  for (auto& c : cases) {
    // The lock key also names the result and appears in the retry line.
    const std::string key = c.target.lock_key();
    SCOPED_TRACE(key);
    auto before = logs.lines().size();
    auto status = dispatch(c.target, c.bytes);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().rfind(c.error_prefix, 0), 0u) << status.error();
    if (c.printer != nullptr) {
      EXPECT_TRUE(c.printer->wait_for_connections(2));
      EXPECT_EQ(c.printer->connections(), 2u);
    }
    // One info line for the one retry, naming the lock key and the first error.
    std::size_t lines = 0;
    auto all = logs.lines();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].target != print_target) continue;
      ++lines;
      EXPECT_EQ(all[i].level, spdlog::level::info);
      EXPECT_EQ(all[i].message.rfind("print to " + key + " failed (" + c.error_prefix, 0), 0u) << all[i].message;
      EXPECT_TRUE(all[i].message.ends_with("), retrying"));
    }
    EXPECT_EQ(lines, 1u);
    auto r = last_result(key);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, status.error());
  }
}

// The listener never answers; the dispatch fails with "No answer from" and the address, after one
// logged retry.
TEST_F(Dispatch, PrinterThatNeverAnswersFailsAfterTwoAttempts) {
  SilentListener silent;
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  auto status = dispatch(PrintTarget::network("127.0.0.1", silent.port()), bytes_of("ticket"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "No answer from " + address);
  EXPECT_EQ(logs.count(print_target, spdlog::level::info,
                       "print to net:" + address + " failed (No answer from " + address + "), retrying"),
            1u);
  EXPECT_EQ(retry_lines(), 1u);
  auto r = last_result("net:" + address);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "No answer from " + address);
}

// The `Restore` guard puts default timing back when the test ends, including after a failed
// assertion.
TEST_F(Dispatch, PrinterThatStopsReadingStopsResponding) {
  // A shorter write time: the job is far larger than the socket buffers, so
  // the outcome is the same, only sooner.
  print::Timing t;
  t.write = 2s;
  print::set_timing(t);
  struct Restore {
    ~Restore() { print::set_timing({}); }
  } restore;
  TcpPrinter stuck(Mode::NeverRead);
  auto status = dispatch(PrintTarget::network("127.0.0.1", stuck.port()), big_job('s'));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Printer " + stuck.address_text() + " stopped responding");
  EXPECT_TRUE(stuck.wait_for_connections(2));
  EXPECT_EQ(stuck.connections(), 2u);
  EXPECT_EQ(retry_lines(), 1u);
}

// Job 1 stalls in its write while `a`'s gate is closed; job 2 for the same key waits on the shared
// lock, so `a` sees only one connection while printer `b` prints. Once the gate opens both finish
// in order, and the map entry is dropped.
TEST_F(Dispatch, JobsForOnePrinterNeverInterleaveWhileOthersGoOn) {
  TcpPrinter a;
  TcpPrinter b;
  a.close_gate();
  const auto first = big_job('1', 16u << 20);
  const auto second = big_job('2', 16u << 20);
  auto job1 = start_task(rt, print::dispatch_job(app, PrintTarget::network("127.0.0.1", a.port()), first));
  ASSERT_TRUE(a.wait_for_connections(1));
  auto job2 = start_task(rt, print::dispatch_job(app, PrintTarget::network("127.0.0.1", a.port()), second));
  // The second job queues behind the first: wait until it holds its place.
  auto key = "net:127.0.0.1:" + std::to_string(a.port());
  ASSERT_TRUE(wait_until([&] {
    auto locks = app->state->print.printer_locks.lock();
    auto it = locks->find(key);
    // The lock is shared by pointer, so a use count of three means the map entry plus both jobs
    // hold it.
    return it != locks->end() && it->second.use_count() >= 3;  // map + two jobs
  }));

  // Another printer is not held up by them.
  auto other = dispatch(PrintTarget::network("127.0.0.1", b.port()), bytes_of("other"));
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(b.wait_for_jobs(1));
  EXPECT_FALSE(job1.done());
  EXPECT_TRUE(a.wait_for_connections(1));
  EXPECT_EQ(a.connections(), 1u);

  a.open_gate();
  EXPECT_TRUE(job1.get().ok());
  EXPECT_TRUE(job2.get().ok());
  ASSERT_TRUE(a.wait_for_jobs(2));
  auto jobs = a.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs[0] == text_of(first));
  EXPECT_TRUE(jobs[1] == text_of(second));
  // No job holds or waits for either lock any more.
  EXPECT_TRUE(app->state->print.printer_locks.lock()->empty());
}

// Ten jobs for one key share a single lock entry, a use count of 11 counting the map; after all
// finish the map is empty again.
TEST_F(Dispatch, APrinterLockLastsWhileJobsHoldOrWaitForIt) {
  TcpPrinter printer;
  printer.close_gate();
  const auto key = "net:127.0.0.1:" + std::to_string(printer.port());
  std::vector<Started<Status>> jobs;
  // The first stalls in its write until the gate opens; the others wait.
  for (int i = 0; i < 10; ++i)
    jobs.push_back(start_task(rt, print::dispatch_job(app, PrintTarget::network("127.0.0.1", printer.port()),
                                                      i == 0 ? big_job('b', 16u << 20) : bytes_of("t"))));
  ASSERT_TRUE(wait_until([&] {
    auto locks = app->state->print.printer_locks.lock();
    auto it = locks->find(key);
    return locks->size() == 1 && it != locks->end() && it->second.use_count() == 11;  // map + ten jobs
  }));
  printer.open_gate();
  for (auto& job : jobs) EXPECT_TRUE(job.get().ok());
  EXPECT_TRUE(app->state->print.printer_locks.lock()->empty());

  // Each address text is a printer of its own; none stays in the map.
  for (const char* host : {"127.0.0.1", "localhost", "127.1"})
    EXPECT_TRUE(dispatch(PrintTarget::network(host, printer.port()), bytes_of("u")).ok()) << host;
  EXPECT_TRUE(app->state->print.printer_locks.lock()->empty());
}

// An unknown printer type fails at once: no retry line, no recorded result and no lock entry.
TEST_F(Dispatch, UnsupportedTargetFailsAtOnceWithoutRetryOrResult) {
  auto status = dispatch(PrintTarget::unsupported("lan"), bytes_of("x"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Printer type \"lan\" is not supported in this app");
  EXPECT_EQ(retry_lines(), 0u);
  EXPECT_TRUE(app->state->companion.results.lock()->empty());
  EXPECT_TRUE(app->state->print.printer_locks.lock()->empty());
}

// A printer that writes back while reading must still get every byte; sizes are 64 KiB and 5 MiB,
// filled with a 23-letter cycle so a lost or moved byte shows.
TEST_F(Dispatch, PrinterThatTalksBackGetsEveryByte) {
  TcpPrinter printer(Mode::TalkBack);
  const std::size_t sizes[] = {64u << 10, 5u << 20};
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    const std::size_t size = sizes[k];
    SCOPED_TRACE(size);
    print::Bytes job(size);
    for (std::size_t i = 0; i < size; ++i) job[i] = static_cast<std::uint8_t>('A' + i % 23);
    // Status queries (DLE EOT 1) at the start, in the middle and at the end.
    for (std::size_t at : {std::size_t{0}, size / 2, size - 3}) {
      job[at] = 0x10;
      job[at + 1] = 0x04;
      job[at + 2] = 0x01;
    }
    auto status = dispatch(PrintTarget::network("127.0.0.1", printer.port()), job);
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_TRUE(printer.wait_for_jobs(k + 1));
    const auto printed = printer.jobs();
    ASSERT_EQ(printed.size(), k + 1);
    EXPECT_EQ(printed[k].size(), size);
    EXPECT_TRUE(printed[k] == text_of(job));
  }
  // One connection per job: neither size needed a retry.
  EXPECT_EQ(printer.connections(), std::size(sizes));
  EXPECT_EQ(retry_lines(), 0u);
}

// The small job fits in the socket buffers, so the write completes; the printer never closes its
// side, and once the 300 ms write time is up the dispatch leaves it and counts success without
// retry.
TEST_F(Dispatch, PrinterThatNeverClosesItsSideIsLeftWhenTheWriteTimeIsUp) {
  print::Timing t;
  t.write = 300ms;
  print::set_timing(t);
  TcpPrinter holds_on(Mode::NeverRead);
  auto status = dispatch(PrintTarget::network("127.0.0.1", holds_on.port()), bytes_of("ticket"));
  EXPECT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(holds_on.connections(), 1u);
  EXPECT_EQ(retry_lines(), 0u);
}

// The fake `lpstat -e` lists P0..P7; the fake `lp` reads its input, exits 0 if the release file
// exists, otherwise records its pid and sleeps. With all eight hung, a job to "localhost", which
// needs a name lookup, must still print.
TEST_F(Dispatch, NameLookupsDoNotWaitBehindHungLpRuns) {
  print::Timing t;
  t.lp = std::chrono::seconds(600);  // only the test ends these runs
  t.retry_pause = 10ms;
  print::set_timing(t);
  // As many hung `lp` runs as the blocking pool has threads; once released,
  // the retries print at once.
  constexpr int hung = 8;
  FakeTools tools;
  std::string listing;
  // The doubled backslash leaves `\n` in the script text for printf to turn into newlines.
  for (int i = 0; i < hung; ++i) listing += "P" + std::to_string(i) + "\\n";
  tools.add_script("lpstat", "case \"$1\" in -e) printf '" + listing + "' ;; esac");
  const auto release = tools.file("release");
  const auto pids = tools.file("pids");
  tools.add_script("lp", "/bin/cat > /dev/null\n[ -e '" + release.string() + "' ] && exit 0\necho $$ >> '" +
                             pids.string() + "'\nexec sleep 1000");
  // However the test ends, the hung runs end with it.
  struct Release {
    std::filesystem::path flag, pids;
    bool done = false;
    // `done` makes the release run once, whether called by the test or by the destructor.
    void operator()() {
      if (std::exchange(done, true)) return;
      Sandbox::write_file(flag, "");
      for (pid_t pid : FakeTools::read_pids(pids)) ::kill(pid, SIGKILL);
    }
    ~Release() { (*this)(); }
  };
  std::vector<Started<Status>> system_jobs;
  Release release_lp{release, pids};
  for (int i = 0; i < hung; ++i)
    system_jobs.push_back(
        start_task(rt, print::dispatch_job(app, PrintTarget::system("P" + std::to_string(i)), bytes_of("x"))));
  ASSERT_TRUE(wait_until([&] { return FakeTools::read_pids(pids).size() == hung; }));

  TcpPrinter printer;
  auto status = dispatch(PrintTarget::network("localhost", printer.port()), bytes_of("ticket"));
  EXPECT_TRUE(status.ok()) << status.error();
  ASSERT_TRUE(printer.wait_for_jobs(1));
  EXPECT_EQ(printer.jobs(), std::vector<std::string>{"ticket"});
  for (auto& job : system_jobs) EXPECT_FALSE(job.done());

  // The flag file now exists, so each job's retry, after the 10 ms pause, runs an lp that exits 0
  // and the job succeeds.
  release_lp();
  for (auto& job : system_jobs) {
    auto done = job.get();
    EXPECT_TRUE(done.ok()) << done.error();
  }
}

// Without the variable set, this is the parent run: it writes a resolv.conf naming the silent
// server, copies its environment plus the variable, and reruns only this test under `unshare` with
// that file bind-mounted over /etc/resolv.conf. The child must exit 0 within 120 s; its output is
// shown otherwise.
TEST_F(Dispatch, ANameThatNeverResolvesHoldsUpOnlyItsOwnJobs) {
  // The test runs again in a child of its own, whose /etc/resolv.conf names
  // a name server that never answers; the machine's own stays untouched.
  const char* resolver = std::getenv(silent_resolver_variable);
  if (resolver == nullptr) {
    if (!Desktop::can_map_names()) GTEST_SKIP() << "no private mount namespace here";
    const std::string address = own_loopback_network() + "53";
    const auto conf = sandbox.root() / "resolv.conf";
    Sandbox::write_file(conf, "nameserver " + address + "\noptions timeout:30 attempts:1\n");
    Env env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env[silent_resolver_variable] = address;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto output = sandbox.root() / "child.log";
    auto child = Child::start({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                               "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"", "sh", conf.string(),
                               std::filesystem::read_symlink("/proc/self/exe").string(),
                               std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                              env, output);
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(child.value().wait(120s), 0) << Sandbox::read_file(output);
    return;
  }

  // Child run: the name server binds the address the parent passed in the variable.
  SilentNameServer name_server(resolver);
  ASSERT_TRUE(name_server.bound());
  print::Timing t;
  t.connect = 2s;
  t.retry_pause = 200ms;
  print::set_timing(t);
  // Builds each job through the page-facing JSON parser, as a network printer at `host:port` with
  // one text line.
  auto job_for = [](std::string id, std::string host, std::uint16_t port) {
    return print::read_print_job(Json{{"printId", std::move(id)},
                                      {"printerType", "network"},
                                      {"option", {{"host", std::move(host)}, {"port", port}}},
                                      {"data", Json::array({{{"type", "text"}, {"value", "Table 9"}}})}})
        .value();
  };

  // Six jobs whose printers' names never resolve: all six are asked at once.
  constexpr int dead = 6;
  std::set<std::string> dead_names;
  std::vector<Started<Result<std::string>>> dead_jobs;
  for (int i = 0; i < dead; ++i) {
    const std::string name = "printer-" + std::to_string(i) + ".never-answers.test";
    dead_names.insert(name);
    dead_jobs.push_back(start_task(rt, print::print_job(app, job_for("dead-" + std::to_string(i), name, 9100))));
  }
  // Waits up to 10 s until the server's set of names asked for equals exactly the six dead names.
  EXPECT_TRUE(wait_until([&] { return name_server.asked() == dead_names; }, 10s));

  // Meanwhile a printer named in /etc/hosts prints at the first attempt.
  TcpPrinter printer;
  // The live job succeeds on its first connection while the six lookups are still unanswered.
  auto printed = run_task(rt, print::print_job(app, job_for("alive", "localhost", printer.port())));
  ASSERT_TRUE(printed.ok()) << printed.error();
  EXPECT_EQ(*printed, "Print Success");
  EXPECT_EQ(printer.connections(), 1u);

  // The dead names' jobs fail on their own time, each after its retry.
  for (int i = 0; i < dead; ++i) {
    auto outcome = dead_jobs[static_cast<std::size_t>(i)].get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "No answer from printer-" + std::to_string(i) + ".never-answers.test:9100");
  }
  // One retry line per dead job; today's stats count the live job as printed and the six as
  // failed.
  EXPECT_EQ(retry_lines(), static_cast<std::size_t>(dead));
  auto stats = *companion::lock_today_stats(app->state->companion);
  EXPECT_EQ(stats.printed, 1u);
  EXPECT_EQ(stats.failed, static_cast<std::size_t>(dead));
}

// The fake `lpstat` lists Front first and names it the default; the fake `lp` exits 0 when its
// second argument is Front and otherwise records its pid and sleeps. `KillAtEnd` kills the
// recorded runs however the test ends.
TEST_F(Dispatch, HungLpRunsHoldNoThreadFromListingOrOtherQueues) {
  print::Timing t;
  t.lp = std::chrono::seconds(600);  // only the test ends these runs
  print::set_timing(t);
  // More hung `lp` runs than any pool of the runtime has threads; the queue
  // "Front" prints at once.
  constexpr int hung = 20;
  FakeTools tools;
  std::string listing = "Front\\n";
  for (int i = 0; i < hung; ++i) listing += "P" + std::to_string(i) + "\\n";
  tools.add_script(
      "lpstat", "case \"$1\" in -e) printf '" + listing + "' ;; -d) echo 'system default destination: Front' ;; esac");
  const auto pids = tools.file("pids");
  tools.add_script(
      "lp", "/bin/cat > /dev/null\n[ \"$2\" = Front ] && exit 0\necho $$ >> '" + pids.string() + "'\nexec sleep 1000");
  struct KillAtEnd {
    std::filesystem::path pids;
    ~KillAtEnd() {
      for (pid_t pid : FakeTools::read_pids(pids)) ::kill(pid, SIGKILL);
    }
  } kill_at_end{pids};
  std::vector<Started<Status>> hung_jobs;
  for (int i = 0; i < hung; ++i)
    hung_jobs.push_back(
        start_task(rt, print::dispatch_job(app, PrintTarget::system("P" + std::to_string(i)), bytes_of("x"))));
  ASSERT_TRUE(wait_until([&] { return FakeTools::read_pids(pids).size() == hung; }));

  // The printer list answers, in full.
  auto list = run_task(rt, print::hv_list_printers(app));
  ASSERT_TRUE(list.ok());
  // Front plus the twenty hung queues, with Front first and marked default.
  ASSERT_EQ(list.value().size(), std::size_t{hung + 1});
  EXPECT_EQ(list.value()[0]["name"], "Front");
  EXPECT_EQ(list.value()[0]["isDefault"], true);
  // Another queue prints, and so does a network printer.
  EXPECT_TRUE(dispatch(PrintTarget::system("Front"), bytes_of("ticket")).ok());
  TcpPrinter printer;
  EXPECT_TRUE(dispatch(PrintTarget::network("127.0.0.1", printer.port()), bytes_of("ticket")).ok());
  for (auto& job : hung_jobs) EXPECT_FALSE(job.done());

  // Once the hung runs are killed, their jobs fail (and retry, which hangs
  // no more: the test's lp now ends at once).
  tools.add_script("lp", "/bin/cat > /dev/null\nexit 1");
  for (pid_t pid : FakeTools::read_pids(pids)) ::kill(pid, SIGKILL);
  for (auto& job : hung_jobs) EXPECT_FALSE(job.get().ok());
}
