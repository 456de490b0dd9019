// The computer's printers as `lpstat` reports them, and `lp` jobs, with
// stand-in tools that print odd output and record what they were given.
#include <gtest/gtest.h>

#include "fake_tools.hpp"
#include "mqtt_broker.hpp"
#include "print_fixture.hpp"
#include "unicode.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// Reduces each printer to its name, with "*" appended when it is the default, so tests can compare
// plain string vectors.
std::vector<std::string> names_of(const std::vector<print::SystemPrinter>& list) {
  std::vector<std::string> out;
  for (auto& p : list) out.push_back(p.name + (p.is_default ? "*" : ""));
  return out;
}

// The loop only ends because each next_system_printer call consumes lines from `listing`. Each
// call yields the next record until none is left, then an empty optional stops the loop.
std::vector<std::string> parse(std::string_view listing, std::string_view default_name) {
  std::vector<print::SystemPrinter> out;
  while (auto p = print::next_system_printer(listing, default_name)) out.push_back(*p);
  return names_of(out);
}

// A stand-in lpstat: `-d` prints `d`, `-e` prints `e` (printf formats).
void fake_lpstat(FakeTools& tools, const std::string& d, const std::string& e) {
  // Writes a script that switches on its first argument and pastes `d` and `e` inside
  // single-quoted printf formats. Callers therefore write printf escapes such as \\n or \\377, and
  // a single quote in them closes the quoting, which PrinterNamesNeverReachAShell relies on.
  tools.add_script("lpstat", "case \"$1\" in\n  -d) printf '" + d + "' ;;\n  -e) printf '" + e + "' ;;\nesac\n");
}

// A stand-in lp that keeps its arguments (one a line) and its input.
void recording_lp(FakeTools& tools, int exit_code = 0, const std::string& stderr_text = "") {
  // Writes each argument on its own line to lp.args and copies standard input into lp.input. It
  // then prints stderr_text as a printf format to standard error and exits with exit_code, so
  // tests can check both the argument list and the job bytes.
  tools.add_script("lp", "printf '%s\\n' \"$@\" > '" + tools.file("lp.args").string() + "'\n/bin/cat > '" +
                             tools.file("lp.input").string() + "'\nprintf '" + stderr_text + "' >&2\nexit " +
                             std::to_string(exit_code));
}

class SystemJobs : public PrintFixture {
 protected:
  // Short limits for `lp` and `lpstat`, and a short pause before the retry.
  static void short_limits() {
    // With lp and lpstat limited to 1 s, the timeout message reads "within 1 s", and the 10 ms
    // pause keeps the retry fast.
    print::Timing t;
    t.lp = std::chrono::seconds(1);
    t.lpstat = std::chrono::seconds(1);
    t.retry_pause = std::chrono::milliseconds(10);
    print::set_timing(t);
  }
};

}  // namespace

// The result is the trimmed text between the first colon and the next colon or the end. So a
// translated wording still works, "a: b: c" gives "b", and output without a colon gives an empty
// name.
TEST(SystemPrinters, DefaultDestinationIsTheTextAfterTheFirstColon) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"system default destination: TestRaw\n", "TestRaw"},
      {"no system default destination\n", ""},
      {"", ""},
      {"Standardziel des Systems:  Küche \r\n", "Küche"},
      {"a: b: c", "b"},
      {"trailing colon:", ""},
  };
  for (auto [output, name] : cases) EXPECT_EQ(print::default_destination_from(output), name) << output;
}

// Each line is trimmed of blanks, tabs and \r, and whitespace-only lines are skipped. A repeated
// name stays as two records, and both are marked default when they equal the default name exactly.
TEST(SystemPrinters, ListingLinesAreTrimmedAndBlankLinesSkipped) {
  EXPECT_EQ(parse("Bar\r\n  Kitchen \r\n\r\n \t \nBar\n", "Bar"),
            (std::vector<std::string>{"Bar*", "Kitchen", "Bar*"}));
  EXPECT_EQ(parse("Bar\nKitchen", "bar"), (std::vector<std::string>{"Bar", "Kitchen"}));  // case-sensitive
  EXPECT_EQ(parse("Bar\nKitchen\n", ""), (std::vector<std::string>{"Bar", "Kitchen"}));
  EXPECT_EQ(parse("\n\n", "x"), std::vector<std::string>{});
}

// to_ordered_json keeps the field order of the record, while dump_compact of to_json gives keys in
// sorted order. description "", status 0 and kind "system" are fixed for every listed printer.
TEST(SystemPrinters, RecordsCarryFixedFieldsAndListKeepsFieldOrder) {
  print::SystemPrinter p;
  std::string_view listing = "Kitchen\n";
  p = *print::next_system_printer(listing, "Kitchen");
  EXPECT_EQ(
      print::to_ordered_json(p).dump(),
      R"({"name":"Kitchen","displayName":"Kitchen","description":"","status":0,"isDefault":true,"kind":"system"})");
  EXPECT_EQ(
      dump_compact(print::to_json(p)),
      R"({"description":"","displayName":"Kitchen","isDefault":true,"kind":"system","name":"Kitchen","status":0})");
}

// listed() runs the real lpstat -d and -e child processes. The \\377 escape produces a byte that
// is not valid UTF-8 and comes back as the replacement character EF BF BD. The padded Kitchen is
// trimmed, the empty line is dropped and the second Bar is kept.
TEST(SystemPrinters, OddLpstatOutputThroughTheRealChildProcesses) {
  FakeTools tools;
  fake_lpstat(tools, "system default destination: Bar\\n", "Bar\\r\\n  Kitchen  \\n\\n\\377Odd\\nBar\\n");
  auto list = listed();
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"Bar*", "Kitchen", "\xEF\xBF\xBDOdd", "Bar*"}));

  FakeTools no_default;
  // "no system default destination" has no colon, so no printer gets the "*".
  fake_lpstat(no_default, "no system default destination\\n", "Bar\\n");
  EXPECT_EQ(names_of(listed()), std::vector<std::string>{"Bar"});
}

// With no scripts added in Path::Only mode, no printer is found. The list command answers [], and
// named and default jobs fail with different messages.
TEST_F(SystemJobs, WithoutCupsToolsTheListIsEmptyAndJobsFindNoPrinter) {
  FakeTools empty(FakeTools::Path::Only);
  EXPECT_TRUE(listed().empty());
  auto list = run_task(rt, print::hv_list_printers(app));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(dump_compact(*list), "[]");
  auto named = dispatch(PrintTarget::system("Kitchen"), bytes_of("x"));
  EXPECT_EQ(named.error(), "Printer \"Kitchen\" is not installed on this computer");
  auto by_default = dispatch(PrintTarget::system(""), bytes_of("x"));
  EXPECT_EQ(by_default.error(), "No default printer is set on this computer");
  // Each of the two failed dispatches is retried once, so two retry lines are logged.
  EXPECT_EQ(retry_lines(), 2u);
  // The default-printer job is stored under "sys:" and shown with the name "Default printer".
  auto r = last_result("sys:");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "Default printer");
  EXPECT_EQ(r->kind, "system");
  EXPECT_EQ(r->error, "No default printer is set on this computer");
}

TEST_F(SystemJobs, NameMatchingAndTheExactLpArguments) {
  FakeTools tools;
  // The same name twice in different ASCII case, the other form first.
  fake_lpstat(tools, "system default destination: Bar\\n", "kitchen\\nKitchen\\nBar\\nKassé\\n");
  recording_lp(tools);
  struct Case {
    std::string requested;
    std::string passed;  // the name lp gets, or the error
    bool ok;
  };
  // The requested name is trimmed first. A blank request goes to the default Bar; otherwise an
  // exact match wins, then the first ASCII case-insensitive one.
  const Case cases[] = {
      {"Kitchen", "Kitchen", true},  // exact match wins over the earlier case-insensitive one
      {"KITCHEN", "kitchen", true},  // first ASCII case-insensitive match
      {" Kitchen ", "Kitchen", true},
      {"", "Bar", true},
      {" \t ", "Bar", true},
      {"kassé", "Kassé", true},  // ASCII letters fold, the listing's spelling is passed on
      {"KASSÉ", "Printer \"KASSÉ\" is not installed on this computer", false},
      {"Office", "Printer \"Office\" is not installed on this computer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // lp.args is deleted before each case, so a failing case can prove that lp never started.
    std::filesystem::remove(tools.file("lp.args"));
    auto status = lp_job(c.requested, bytes_of("ticket"));
    if (c.ok) {
      ASSERT_TRUE(status.ok()) << status.error();
      // lp always gets -d NAME -t Halvi -o raw, one argument per line here, with the job bytes on
      // standard input.
      EXPECT_EQ(FakeTools::read(tools.file("lp.args")), "-d\n" + c.passed + "\n-t\nHalvi\n-o\nraw\n");
      EXPECT_EQ(FakeTools::read(tools.file("lp.input")), "ticket");
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), c.passed);
      EXPECT_FALSE(std::filesystem::exists(tools.file("lp.args")));
    }
  }
}

// The name holds ";", ${IFS} and $(...), which a shell would act on. The job must reach lp with
// the name as one unchanged argument, and neither marker file may appear.
TEST_F(SystemJobs, PrinterNamesNeverReachAShell) {
  FakeTools tools;
  const std::string name =
      "x;touch${IFS}" + tools.file("pwned").string() + "$(touch${IFS}" + tools.file("pwned2").string() + ")";
  // The closing quote in `e` makes the script run printf '%s\n' '<name>' ''. lpstat thus prints
  // the name literally as one listing line.
  fake_lpstat(tools, "system default destination: none\\n", "%s\\n' '" + name + "' '");
  recording_lp(tools);
  auto status = lp_job(name, bytes_of("x"));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(FakeTools::read(tools.file("lp.args")), "-d\n" + name + "\n-t\nHalvi\n-o\nraw\n");
  EXPECT_FALSE(std::filesystem::exists(tools.file("pwned")));
  EXPECT_FALSE(std::filesystem::exists(tools.file("pwned2")));
}

// A non-zero exit gives "lp failed: " plus lp's trimmed error output. Empty output leaves the
// trailing space, and an invalid byte becomes U+FFFD.
TEST_F(SystemJobs, LpFailuresCarryItsTrimmedErrorOutput) {
  struct Case {
    int exit_code;
    std::string stderr_text;
    std::string error;
  };
  const Case cases[] = {
      {1, "", "lp failed: "},
      {1, "  lp: Error - The printer or class does not exist.\\n\\n",
       "lp failed: lp: Error - The printer or class does not exist."},
      {2, "bad \\377 byte\\n", "lp failed: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    // A new tool set per case, because each case's lp has its own exit code and error output.
    FakeTools tools;
    fake_lpstat(tools, "system default destination: Bar\\n", "Bar\\n");
    recording_lp(tools, c.exit_code, c.stderr_text);
    auto status = lp_job("Bar", bytes_of("x"));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.error);
  }
}

TEST_F(SystemJobs, EmptyJobReachesLpAsEmptyInput) {
  FakeTools tools;
  fake_lpstat(tools, "system default destination: Bar\\n", "Bar\\n");
  recording_lp(tools);
  // An empty job still starts lp and feeds it zero bytes.
  auto status = dispatch(PrintTarget::system("Bar"), {});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(FakeTools::read(tools.file("lp.input")), "");
}

TEST_F(SystemJobs, MissingLpCannotStartAndIsRetriedOnce) {
  // Only lpstat is present, so starting lp fails with the system error text. That failure is
  // logged once at info level as a retry.
  FakeTools tools(FakeTools::Path::Only);
  fake_lpstat(tools, "system default destination: Bar\\n", "Bar\\n");
  auto status = dispatch(PrintTarget::system("Bar"), bytes_of("x"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Could not start lp: No such file or directory");
  EXPECT_EQ(logs.count(print_log_target, spdlog::level::info,
                       "print to sys:Bar failed (Could not start lp: No such file or directory), retrying"),
            1u);
  // The result key lower-cases the name ("sys:bar"), while the stored name keeps the listing's
  // "Bar".
  auto r = last_result("sys:bar");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "Bar");
  EXPECT_FALSE(r->ok);
}

// A name of 150 "é" is not installed. The command returns the full message, but the last result
// keeps 120 characters, counted as characters rather than bytes: 9 for `Printer "` plus 111 é.
TEST_F(SystemJobs, LongErrorIsCutTo120CharactersInTheLastResult) {
  FakeTools tools(FakeTools::Path::Only);
  std::string name;
  for (int i = 0; i < 150; ++i) name += "é";
  auto status = dispatch(PrintTarget::system(name), bytes_of("x"));
  ASSERT_FALSE(status.ok());
  const std::string full = "Printer \"" + name + "\" is not installed on this computer";
  EXPECT_EQ(status.error(), full);
  // The key goes through unicode::to_lower in the same way result_key builds it.
  auto r = last_result("sys:" + unicode::to_lower(name));
  ASSERT_TRUE(r);
  // "Printer \"" is 9 characters, then 111 two-byte characters.
  std::string cut = "Printer \"";
  for (int i = 0; i < 111; ++i) cut += "é";
  EXPECT_EQ(r->error, cut);
}

TEST_F(SystemJobs, LpThatNeverFinishesIsKilledAndTheJobFails) {
  short_limits();
  FakeTools tools;
  fake_lpstat(tools, "system default destination: Bar\\n", "Bar\\n");
  // exec keeps the shell's process id for sleep, so each recorded id is the process that hangs.
  tools.add_script("lp", "echo $$ >> '" + tools.file("pids").string() + "'\n/bin/cat > /dev/null\nexec sleep 1000");
  auto status = dispatch(PrintTarget::system("Bar"), bytes_of("x"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "lp did not finish within 1 s");
  EXPECT_EQ(logs.count(print_log_target, spdlog::level::info,
                       "print to sys:Bar failed (lp did not finish within 1 s), retrying"),
            1u);
  auto started = FakeTools::read_pids(tools.file("pids"));
  // The first attempt times out and its single retry times out as well. Both processes must end
  // afterwards, which shows that each timed-out lp is killed.
  EXPECT_EQ(started.size(), 2u);  // the attempt and its retry
  for (const auto& pid : started) EXPECT_TRUE(wait_until([&] { return process_ended(pid); })) << pid;
}

TEST_F(SystemJobs, LpstatThatNeverFinishesLeavesTheListEmpty) {
  short_limits();
  FakeTools tools;
  // lpstat hangs for both -d and -e. The list comes back empty after the timeouts, and both
  // processes must end.
  tools.add_script("lpstat", "echo $$ >> '" + tools.file("pids").string() + "'\nexec sleep 1000");
  EXPECT_TRUE(listed().empty());
  auto started = FakeTools::read_pids(tools.file("pids"));
  EXPECT_EQ(started.size(), 2u);  // -d and -e
  for (const auto& pid : started) EXPECT_TRUE(wait_until([&] { return process_ended(pid); })) << pid;
}
