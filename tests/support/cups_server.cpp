/*
 * Runs a private CUPS scheduler for tests. The constructor builds a temporary tree, writes
 * configuration files that keep the scheduler's paths inside it, points CUPS_SERVER at its socket,
 * starts cupsd in the foreground and polls lpstat until the scheduler answers. The queue helpers
 * and run_tool then drive lpadmin, which finds this scheduler through the changed environment. The
 * destructor stops cupsd, restores the three saved environment variables and deletes the tree.
 */
#include "cups_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "process.hpp"

namespace halvi::testing {
namespace {

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

// access() checks the calling user's execute permission, so a tool that is present but not
// executable counts as missing.
bool is_executable(const char* path) { return ::access(path, X_OK) == 0; }

}  // namespace

// All five must pass. A test that needs printing can check this first and skip when it is false,
// because the constructor throws without these tools.
bool cups_available() {
  return is_executable("/usr/sbin/cupsd") && is_executable("/usr/sbin/lpadmin") && is_executable("/usr/bin/lp") &&
         is_executable("/usr/bin/lpstat") && is_executable("/usr/lib/cups/backend/socket");
}

void CupsServer::run_tool(const std::vector<std::string>& argv) {
  process::Spec spec;
  spec.argv = argv;
  spec.capture_stdout = true;
  spec.capture_stderr = true;
  auto r = process::run(spec);
  if (r.failure) throw std::runtime_error(argv[0] + ": " + r.failure->text);
  // Both streams are captured so the message shows stderr followed by stdout; a tool that could
  // not be started is reported through r.failure instead.
  if (!r.outcome.success()) throw std::runtime_error(argv[0] + " failed: " + r.outcome.err + r.outcome.out);
}

CupsServer::CupsServer() {
  // Short, unique and readable by the scheduler's unprivileged helpers.
  std::string templ = (std::filesystem::temp_directory_path() / "halvi-cups-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the template is a mutable std::string.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  for (const char* sub : {"etc", "spool", "spool/tmp", "cache", "state", "log"})
    std::filesystem::create_directories(dir_ / sub);
  // mkdtemp creates the folder as 0700. This loop runs after the subfolders exist, so every one of
  // them is widened to 0755 as well.
  for (auto& entry : std::filesystem::recursive_directory_iterator(dir_)) ::chmod(entry.path().c_str(), 0755);
  ::chmod(dir_.c_str(), 0755);

  const std::string d = dir_.string();
  // SystemGroup, User and Group are fixed values. The log, cache, state and spool paths are all
  // derived from the temporary folder.
  write_text(dir_ / "etc/cups-files.conf",
             "ServerRoot " + d + "/etc\nRequestRoot " + d + "/spool\nTempDir " + d + "/spool/tmp\nCacheDir " + d +
                 "/cache\nStateDir " + d + "/state\nAccessLog " + d + "/log/access_log\nErrorLog " + d +
                 "/log/error_log\nPageLog " + d + "/log/page_log\nSystemGroup root\nUser lp\nGroup lp\n");
  // cupsd listens only on a Unix socket inside the folder. The default policy has no deny rule, so
  // lpadmin needs no authentication.
  write_text(dir_ / "etc/cupsd.conf", "Listen " + d +
                                          "/cups.sock\nBrowsing No\nDefaultAuthType None\nLogLevel warn\n"
                                          "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n");

  // A variable that was unset is saved as nullopt, so the destructor can unset it again rather
  // than set it to an empty string.
  for (const char* var : {"CUPS_SERVER", "LPDEST", "PRINTER"}) {
    const char* old = std::getenv(var);
    saved_env_.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
  }
  ::setenv("CUPS_SERVER", socket_path().c_str(), 1);
  ::unsetenv("LPDEST");
  ::unsetenv("PRINTER");

  std::string conf = d + "/etc/cupsd.conf";
  std::string files = d + "/etc/cups-files.conf";
  // -f keeps cupsd in the foreground, so pid_ is the scheduler itself and can be signalled and
  // reaped.
  std::vector<std::string> args = {"/usr/sbin/cupsd", "-f", "-c", conf, "-s", files};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out_log = d + "/log/cupsd.out";
  // stdin is /dev/null, and both stdout and stderr (through the dup2 on the next line) go to
  // log/cupsd.out.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Passing environ gives cupsd the CUPS_SERVER value set just above.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start cupsd");

  // Polls every 20 ms for up to 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    process::Spec spec;
    spec.argv = {"lpstat", "-r"};
    // LC_ALL=C keeps lpstat's text in English, so the substring checks below can match.
    spec.env = {{"LC_ALL", "C"}};
    spec.capture_stdout = true;
    auto r = process::run(spec);
    if (!r.failure && r.outcome.out.find("scheduler is running") != std::string::npos &&
        r.outcome.out.find("not running") == std::string::npos)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("cupsd did not start in " + d);
}

// pid_ stays -1 unless posix_spawn succeeded, so no signal is sent then.
CupsServer::~CupsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // SIGTERM first, with 5 seconds of WNOHANG polling at 10 ms; after that, SIGKILL and a
    // blocking waitpid, so the child is always reaped.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status;
    bool gone = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Restores each variable to the value it had before the constructor ran.
  for (auto& [var, value] : saved_env_) {
    if (value)
      ::setenv(var.c_str(), value->c_str(), 1);
    else
      ::unsetenv(var.c_str());
  }
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void CupsServer::add_raw_queue(const std::string& name, std::uint16_t port) {
  run_tool({"lpadmin", "-p", name, "-E", "-v", "socket://127.0.0.1:" + std::to_string(port)});
}

void CupsServer::set_default(const std::string& name) { run_tool({"lpadmin", "-d", name}); }

void CupsServer::remove_queue(const std::string& name) { run_tool({"lpadmin", "-x", name}); }

}  // namespace halvi::testing
