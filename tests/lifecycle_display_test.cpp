// The real program's end and its restart in place: what it leaves behind
// (descriptors, children, zombies) and how quickly its windows go, also with
// an `lp` that never ends and a print record whose endpoint never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "fake_tools.hpp"
#include "halvi/build_config.hpp"
#include "http_server.hpp"
#include "process.hpp"
#include "sandbox.hpp"
#include "tcp_printer.hpp"

using namespace halvi;
using namespace halvi::testing;
namespace fs = std::filesystem;

namespace {

// The targets of a process's open descriptors.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    out.push_back(fs::read_symlink(e.path(), link_ec).string());
  }
  return out;
}

std::size_t count_of(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

std::size_t page_loads(const Program& program) {
  const std::string out = program.output();
  std::size_t n = 0;
  for (auto at = out.find("probe: page finished main"); at != std::string::npos;
       at = out.find("probe: page finished main", at + 1))
    ++n;
  return n;
}

Result<Json> call(WebDriver& driver, const std::string& command, const Json& args) {
  return driver.execute_async(
      "var done = arguments[arguments.length - 1];"
      "window.__HALVI_IPC__.invoke(arguments[0], arguments[1]).then(done, function (e) { done(String(e)); });",
      Json{command, args});
}

}  // namespace

TEST(Lifecycle, RestartsInPlaceLeaveNoDescriptorNoZombieAndNoLogFileInHelpers) {
  Desktop desktop;
  Program program(desktop, ProgramOptions().automate().with_probe().arg("--hidden"));
  ASSERT_TRUE(program.wait_ready()) << program.output();
  ASSERT_TRUE(wait_until([&] { return page_loads(program) == 1; })) << program.output();
  const std::string log_file = fs::canonical(desktop.log_file()).string();
  const std::size_t first = descriptors_of(program.pid()).size();
  const std::size_t helpers = process::children_of(program.pid()).size();

  for (std::size_t restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    {
      WebDriver driver(program);
      ASSERT_TRUE(driver.ok()) << driver.error();
      (void)call(driver, "probe_restart", Json::object());  // the answer may not come before the restart
    }
    ASSERT_TRUE(wait_until([&] { return program.starts() == restart + 1; })) << program.output();
    ASSERT_TRUE(program.running());
    ASSERT_TRUE(wait_until([&] { return page_loads(program) == restart + 1; })) << program.output();
  }

  const auto descriptors = descriptors_of(program.pid());
  EXPECT_EQ(count_of(descriptors, log_file), 1u);
  // As many as after the first start, give or take what the engine opens as it
  // goes; each leaked generation would add a dozen.
  EXPECT_LE(descriptors.size(), first + 4) << first;
  const auto children = process::children_of(program.pid());
  EXPECT_LE(children.size(), helpers);
  for (const auto& child : children) {
    EXPECT_NE(child.state, 'Z') << child.pid;
    EXPECT_EQ(count_of(descriptors_of(child.pid), log_file), 0u) << child.pid;
  }
}

namespace {

// The program (probe build, print records to the test's endpoint) on a
// trusted POS page, with an `lp` that never ends for the queue "Kitchen".
struct HungPrinting {
  explicit HungPrinting(bool bus = true)
      : logger(Reply{.mode = Reply::Mode::never}),
        desktop(bus ? DesktopOptions().with_https() : DesktopOptions().with_https().without_bus()) {
    tools.add_script("lpstat",
                     "case \"$1\" in -e) echo Kitchen ;; -d) echo 'system default destination: Kitchen' ;; esac");
    tools.add_script("lp", "/bin/cat > /dev/null\necho $$ >> '" + tools.file("pids").string() + "'\nexec sleep 1000");
    desktop.serve("pos.html", "<!doctype html><meta charset=\"utf-8\"><title>POS</title>");
    pos = desktop.https_url("pos.halvi.example", "/pos.html");
    const char* path = std::getenv("PATH");
    program.emplace(desktop, ProgramOptions()
                                 .automate()
                                 .with_probe()
                                 .with_mapped_names()
                                 .env("PATH", tools.dir().string() + ":" + (path ? path : "/usr/bin:/bin"))
                                 .env("HALVI_PROBE_LOGGER_URL", logger.url("/api/electron/logger")));
  }
  ~HungPrinting() {
    for (pid_t pid : FakeTools::read_pids(tools.file("pids"))) ::kill(pid, SIGKILL);
  }

  // Started on the POS page with one hung `lp` and one print record on its way.
  bool start() {
    if (!program->wait_ready()) return false;
    driver.emplace(*program);
    if (!driver->ok() || !driver->navigate(pos).ok()) return false;
    Json hung = {{"printerType", "usb"}, {"option", {{"host", "Kitchen"}}}, {"data", Json::array()}};
    Json printed = {{"printerType", "network"},
                    {"option", {{"host", "127.0.0.1"}, {"port", std::to_string(printer.port())}}},
                    {"data", Json::array()}};
    for (const Json& job : {hung, printed}) {
      auto sent =
          driver->execute("window.ipcRenderer.send('printContent', arguments[0]); return 1", Json::array({job}));
      if (!sent) {
        std::fprintf(stderr, "send: %s\n", sent.error().c_str());
        return false;
      }
    }
    return wait_until([&] { return FakeTools::read_pids(tools.file("pids")).size() == 1; }) &&
           logger.wait_for_requests(1);
  }

  FakeTools tools;
  TcpPrinter printer;
  HttpServer logger;
  Desktop desktop;
  std::string pos;
  std::optional<Program> program;
  std::optional<WebDriver> driver;
};

}  // namespace

TEST(Lifecycle, QuittingWithAHungLpAndASilentUploadEndsAtOnceAndLeavesNoChild) {
  REQUIRE_NAME_MAPPING();
  struct Case {
    const char* way;
    bool bus;
  };
  for (const Case& c : {Case{"close-window", true}, Case{"SIGTERM", true}, Case{"close-window", false}}) {
    SCOPED_TRACE(std::string(c.way) + (c.bus ? "" : " without a session bus"));
    HungPrinting p(c.bus);
    ASSERT_TRUE(p.start()) << p.program->output();
    const pid_t pid = p.program->pid();
    std::vector<pid_t> children;
    for (const auto& child : process::children_of(pid)) children.push_back(child.pid);
    ASSERT_FALSE(children.empty());
    ASSERT_EQ(p.desktop.windows().size(), 1u);
    // The name on the session bus, or without one the lock file.
    const fs::path lock_file = p.desktop.root() / "runtime" / (std::string(build::bundle_identifier) + ".lock");
    auto single_instance_held = [&] {
      if (c.bus) return p.desktop.name_has_owner(std::string(build::bundle_identifier));
      int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return false;
      bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      return held;
    };
    ASSERT_TRUE(single_instance_held());

    if (std::string(c.way) == "SIGTERM")
      ::kill(pid, SIGTERM);
    else
      (void)p.driver->execute("window.ipcRenderer.send('close-window'); return 1");  // may end before it answers
    // The window goes first. The single instance is held until the process
    // ends, so a launch meanwhile hands over instead of starting a second
    // copy: once it is free, the process is in its last steps.
    EXPECT_TRUE(wait_until([&] { return p.desktop.windows().empty() || !p.program->running(); }));
    while (p.program->running() && single_instance_held()) {
    }
    EXPECT_EQ(p.program->wait_exit(10s), 0) << p.program->output();
    for (pid_t child : children) EXPECT_TRUE(wait_until([&] { return process_ended(child); })) << child;
    for (pid_t lp : FakeTools::read_pids(p.tools.file("pids")))
      EXPECT_TRUE(wait_until([&] { return process_ended(lp); })) << lp;
  }
}

TEST(Lifecycle, ARestartWithAHungLpEndsItAndLeavesNoZombie) {
  REQUIRE_NAME_MAPPING();
  HungPrinting p;
  ASSERT_TRUE(p.start()) << p.program->output();
  const pid_t lp = FakeTools::read_pids(p.tools.file("pids")).at(0);
  (void)call(*p.driver, "probe_restart", Json::object());
  ASSERT_TRUE(wait_until([&] { return p.program->starts() == 2; })) << p.program->output();
  EXPECT_TRUE(p.program->running());
  EXPECT_TRUE(wait_until([&] { return process_ended(lp); }));
  for (const auto& child : process::children_of(p.program->pid())) EXPECT_NE(child.state, 'Z') << child.pid;
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(lp)));
}

TEST(Lifecycle, ASilentLocalClientHoldsUpNeitherTheHandOverNorTheWindow) {
  Desktop desktop(DesktopOptions().without_bus());
  Program program(desktop, ProgramOptions().arg("--hidden"));
  ASSERT_TRUE(program.wait_ready()) << program.output();
  const fs::path socket_path = desktop.root() / "runtime" / (std::string(build::bundle_identifier) + ".sock");
  auto connect_to_program = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  };
  // A local client that connects and then says nothing.
  int silent = connect_to_program();
  ASSERT_GE(silent, 0);
  // A hand-over right behind it is answered, and the window comes, while the
  // silent one is still waited for.
  int second = connect_to_program();
  ASSERT_GE(second, 0);
  const std::string message = R"({"args":["halvi-desktop"],"cwd":"/"})"
                              "\n";
  ASSERT_EQ(::send(second, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  char answer[8] = {};
  timeval tv{30, 0};
  ::setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(second, answer, sizeof answer, 0), 3);
  EXPECT_STREQ(answer, "ok\n");
  ::close(second);
  char byte = 0;
  EXPECT_LT(::recv(silent, &byte, 1, MSG_DONTWAIT), 0) << "the silent client was dropped first";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; })) << program.output();
  // In the end the silent client is let go.
  EXPECT_TRUE(wait_until([&] { return ::recv(silent, &byte, 1, 0) == 0; }, 30s));
  ::close(silent);
}
