// Child processes from an argument vector: input, captured output, exit
// status, and the failures that must not take the program down with them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "fake_tools.hpp"
#include "mqtt_broker.hpp"
#include "process.hpp"
#include "sandbox.hpp"

using namespace halvi;
using namespace std::chrono_literals;

namespace {
process::RunResult sh(const std::string& script, std::optional<std::string_view> input = std::nullopt) {
  process::Spec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.input = input;
  spec.capture_stdout = true;
  spec.capture_stderr = true;
  return process::run(spec);
}
}  // namespace

TEST(Process, FeedsInputAndCapturesBothOutputsAtOnce) {
  // More than any pipe holds, while the child also writes much to standard
  // error before it has read everything.
  std::string input(4u << 20, 'x');
  auto r = sh("head -c 1000000 /dev/zero | tr '\\0' e >&2; wc -c", input);
  ASSERT_FALSE(r.failure);
  EXPECT_TRUE(r.outcome.success());
  EXPECT_EQ(r.outcome.out, std::to_string(input.size()) + "\n");
  EXPECT_EQ(r.outcome.err.size(), 1000000u);
}

TEST(Process, ExitStatusSignalAndEnvironment) {
  auto failed = sh("exit 3");
  EXPECT_TRUE(failed.outcome.exited);
  EXPECT_EQ(failed.outcome.exit_code, 3);
  auto killed = sh("kill -TERM $$");
  EXPECT_FALSE(killed.outcome.exited);
  EXPECT_FALSE(killed.outcome.success());
  process::Spec spec;
  spec.argv = {"/bin/sh", "-c", "printf '%s' \"$LC_ALL\""};
  spec.env = {{"LC_ALL", "C"}};
  spec.capture_stdout = true;
  EXPECT_EQ(process::run(spec).outcome.out, "C");
}

TEST(Process, ChildThatStopsReadingGivesAWriteErrorNotSigpipe) {
  std::string input(4u << 20, 'x');
  auto r = sh("exit 0", input);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->stage, process::Failure::Stage::Write);
  EXPECT_EQ(r.failure->text, "Broken pipe");
}

TEST(Process, MissingProgramCannotStart) {
  process::Spec spec;
  spec.argv = {"halvi-no-such-program"};
  auto r = process::run(spec);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->stage, process::Failure::Stage::Start);
  EXPECT_EQ(r.failure->text, "No such file or directory");
}

TEST(Process, ChildInheritsOnlyItsStandardStreams) {
  int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(fd, 3);
  auto r = sh("ls /proc/$$/fd");
  ::close(fd);
  EXPECT_EQ(r.outcome.out, "0\n1\n2\n");
}

TEST(Process, LossyUtf8ReplacesEachBadByte) {
  EXPECT_EQ(process::lossy_utf8("ok \xC3\xA9 \xFF\xFE end"), "ok \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(process::lossy_utf8("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
  EXPECT_EQ(process::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Process, ChildPastItsTimeIsKilledWithWhatItStarted) {
  halvi::testing::Sandbox box;
  const std::string pids = (box.root() / "pids").string();
  struct Case {
    const char* name;
    std::string script;
    std::size_t processes;
  };
  const Case cases[] = {
      {"never reads nor ends", "echo $$ >> '" + pids + "'; exec sleep 1000", 1},
      {"closed its outputs but never ends", "echo $$ >> '" + pids + "'; exec sleep 1000 <&- >&- 2>&-", 1},
      {"ended, leaving a child that holds its output",
       "sleep 1000 & echo $! >> '" + pids + "'; echo $$ >> '" + pids + "'", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pids);
    process::Spec spec;
    spec.argv = {"/bin/sh", "-c", c.script};
    spec.input = std::string_view("job");
    spec.capture_stderr = true;
    spec.capture_stdout = true;
    spec.time_limit = 2s;  // room for the shell to note its processes first
    auto r = process::run(spec);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->stage, process::Failure::Stage::TimedOut);
    auto started = halvi::testing::FakeTools::read_pids(pids);
    EXPECT_EQ(started.size(), c.processes);
    for (pid_t pid : started)
      EXPECT_TRUE(halvi::testing::wait_until([&] { return halvi::testing::process_ended(pid); })) << pid;
  }

  // A child that ends in time is not touched by the limit.
  process::Spec quick;
  quick.argv = {"/bin/sh", "-c", "cat"};
  quick.input = std::string_view("job");
  quick.capture_stdout = true;
  quick.time_limit = 60s;
  auto r = process::run(quick);
  ASSERT_FALSE(r.failure);
  EXPECT_TRUE(r.outcome.success());
  EXPECT_EQ(r.outcome.out, "job");
}

namespace {

// In a process of its own (ending the children closes the door for good):
// children awaited on a runtime, each with a child of its own in its group,
// one of them deaf to SIGTERM. Exits 0 when every check holds.
[[noreturn]] void end_children_and_check(const std::string& pids) {
  Runtime rt;
  std::vector<std::future<process::RunResult>> runs;
  for (const char* ignore : {"", "trap '' TERM; "}) {
    process::Spec spec;
    spec.argv = {
        "/bin/sh", "-c",
        std::string(ignore) + "sleep 1000 & echo $! >> '" + pids + "'; echo $$ >> '" + pids + "'; exec sleep 1000"};
    spec.input = std::string_view("job");
    spec.capture_stdout = true;
    runs.push_back(asio::co_spawn(rt.io(), process::run_async(spec), asio::use_future));
  }
  if (!halvi::testing::wait_until([&] { return halvi::testing::FakeTools::read_pids(pids).size() == 4; }))
    std::_Exit(2);
  process::end_children(200ms);
  for (auto& run : runs) {
    if (run.wait_for(30s) != std::future_status::ready) std::_Exit(3);
    auto r = run.get();
    if (!r.failure || r.failure->stage != process::Failure::Stage::Ended) std::_Exit(4);
  }
  process::Spec later;
  later.argv = {"/bin/true"};
  auto refused = asio::co_spawn(rt.io(), process::run_async(later), asio::use_future).get();
  if (!refused.failure || refused.failure->stage != process::Failure::Stage::Ended) std::_Exit(5);
  std::_Exit(0);
}

}  // namespace

TEST(ProcessDeathTest, EndingTheChildrenEndsTheirGroupsAndStartsNoMore) {
  halvi::testing::Sandbox box;
  const std::string pids = (box.root() / "pids").string();
  EXPECT_EXIT(end_children_and_check(pids), ::testing::ExitedWithCode(0), "");
  auto started = halvi::testing::FakeTools::read_pids(pids);
  EXPECT_EQ(started.size(), 4u);
  for (pid_t pid : started)
    EXPECT_TRUE(halvi::testing::wait_until([&] { return halvi::testing::process_ended(pid); })) << pid;
}
