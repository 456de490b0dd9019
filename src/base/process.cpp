// ---- GCC 12 workaround ----
// GCC 12 at -O2 sees a null pointer in Asio's scheduler that cannot be null
// (compensating_work_started on a reactor thread); the warning is Asio's, and
// Asio comes in first through this header. Remove it once the build's
// compiler is past GCC 12 and this file builds clean without it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "process.hpp"
#pragma GCC diagnostic pop
// ---- end of workaround ----

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "unicode.hpp"

extern char** environ;

namespace halvi::process {
namespace {

using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string errno_text(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// Both ends close-on-exec: a child started at the same moment by another
// thread must not inherit them, or this child never sees end of input.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

// Standard input is a socket pair rather than a pipe: a send to a child that
// stopped reading then fails with EPIPE instead of raising SIGPIPE.
bool make_input(Fd& child_end, Fd& our_end) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  child_end.fd = fds[0];
  our_end.fd = fds[1];
  ::shutdown(child_end.fd, SHUT_WR);
  ::shutdown(our_end.fd, SHUT_RD);
  return true;
}

std::vector<std::string> child_environment(const Spec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (auto& [name, value] : spec.env)
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
        replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (auto& [name, value] : spec.env) env.push_back(name + "=" + value);
  return env;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the child has ended (it stays unreaped).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

// The children started here and not yet reaped. A child is started,
// signalled and reaped only under the lock, so its process id, which is also
// its group's id, cannot pass to another process while anyone may signal it.
struct Children {
  std::mutex mutex;
  std::set<pid_t> live;
  bool closed = false;
};

Children& children() {
  static auto* c = new Children();  // used by threads until the process ends
  return *c;
}

struct Started {
  int error = 0;
  pid_t pid = -1;
  Fd in, out, err;  // the program's ends
};

Started start(const Spec& spec) {
  Started s;
  auto failed = [&s](int error) {
    s.error = error;
    return std::move(s);
  };
  if (spec.argv.empty()) return failed(EINVAL);
  Fd in_child, out_child, err_child;
  if (spec.input && !make_input(in_child, s.in)) return failed(errno);
  if (spec.capture_stdout && !make_pipe(s.out, out_child)) return failed(errno);
  if (spec.capture_stderr && !make_pipe(s.err, err_child)) return failed(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.input)
    posix_spawn_file_actions_adddup2(&actions, in_child.fd, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (spec.capture_stdout)
    posix_spawn_file_actions_adddup2(&actions, out_child.fd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (spec.capture_stderr)
    posix_spawn_file_actions_adddup2(&actions, err_child.fd, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Sockets and files the program holds open (printer connections, web
  // requests) are not the child's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal handling and an empty mask, whatever
  // the runtime's threads have set, in a group of its own, so that it is
  // ended together with whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));

  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  {
    auto& c = children();
    std::lock_guard lock(c.mutex);
    if (c.closed) {
      s.error = ECANCELED;
    } else {
      s.error = posix_spawnp(&s.pid, argv[0], &actions, &attr, argv.data(), envp.data());
      if (s.error == 0) c.live.insert(s.pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (s.error != 0) {
    s.in.reset();
    s.out.reset();
    s.err.reset();
  }
  return s;
}

// Kills the child's whole group, unless the program has reaped it already.
void kill_group(pid_t pid) {
  auto& c = children();
  std::lock_guard lock(c.mutex);
  if (c.live.count(pid) == 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left the group
}

// The child's wait status, or none when the program ended and reaped it.
std::optional<int> reap(pid_t pid) {
  auto& c = children();
  std::lock_guard lock(c.mutex);
  if (c.live.erase(pid) == 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Feeds the input, then closes the child's standard input. The system's
// error number, or 0.
Task<int> feed(asio::local::stream_protocol::socket* in, std::string_view input) {
  if (!in->is_open()) co_return 0;
  auto [ec, n] = co_await asio::async_write(*in, asio::buffer(input.data(), input.size()), use_tuple);
  (void)n;
  asio::error_code ignored;
  in->close(ignored);
  co_return ec&& ec != asio::error::operation_aborted ? ec.value() : 0;
}

// Reads one output to its end (or, unwanted, reads and drops it).
Task<> drain(asio::posix::stream_descriptor* from, std::string* into) {
  if (!from->is_open()) co_return;
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
    if (into != nullptr) into->append(buffer, n);
    if (ec) break;
  }
  asio::error_code ignored;
  from->close(ignored);
}

// Resumes once the child has ended: on its pidfd, or by looking every 10 ms
// where there is none.
Task<> ended(asio::posix::stream_descriptor* pidfd, pid_t pid) {
  if (pidfd->is_open()) {
    auto [ec] = co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
    (void)ec;
    co_return;
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!has_ended(pid)) {
    pause.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await pause.async_wait(use_tuple);
    if (ec) co_return;
  }
}

// Input, both outputs and the child's end, all at once, so that a child
// which writes much before reading cannot stall on a full pipe. The write
// error, or 0.
Task<int> pump(asio::local::stream_protocol::socket* in, std::string_view input, asio::posix::stream_descriptor* out,
               std::string* out_text, asio::posix::stream_descriptor* err, std::string* err_text,
               asio::posix::stream_descriptor* pidfd, pid_t pid) {
  co_return co_await (feed(in, input) && drain(out, out_text) && drain(err, err_text) && ended(pidfd, pid));
}

Task<RunResult> run_child(Spec spec) {
  RunResult result;
  Started s = start(spec);
  if (s.error != 0) {
    result.failure = Failure{s.error == ECANCELED ? Failure::Stage::Ended : Failure::Stage::Start,
                             s.error == ECANCELED ? "the program is ending" : errno_text(s.error)};
    co_return result;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket in(ex);
  asio::posix::stream_descriptor out(ex), err(ex), exited(ex);
  asio::error_code ignored;
  if (s.in.fd >= 0) in.assign(asio::local::stream_protocol(), s.in.release(), ignored);
  if (s.out.fd >= 0) out.assign(s.out.release(), ignored);
  if (s.err.fd >= 0) err.assign(s.err.release(), ignored);
  if (int pidfd = open_pidfd(s.pid); pidfd >= 0) exited.assign(pidfd, ignored);

  const std::string_view input = spec.input.value_or(std::string_view());
  int write_error = 0;
  bool timed_out = false;
  if (spec.time_limit) {
    asio::steady_timer limit(ex, *spec.time_limit);
    auto first = co_await (pump(&in, input, &out, &result.outcome.out, &err, &result.outcome.err, &exited, s.pid) ||
                           limit.async_wait(use_tuple));
    if (first.index() == 0)
      write_error = std::get<0>(first);
    else
      timed_out = true;
  } else {
    write_error = co_await pump(&in, input, &out, &result.outcome.out, &err, &result.outcome.err, &exited, s.pid);
  }
  if (timed_out) {
    kill_group(s.pid);
    in.close(ignored);
    out.close(ignored);
    err.close(ignored);
    co_await ended(&exited, s.pid);
  }
  std::optional<int> status = reap(s.pid);

  if (!status) {
    result.failure = Failure{Failure::Stage::Ended, "ended with the program"};
  } else if (timed_out) {
    result.failure = Failure{Failure::Stage::TimedOut, "timed out"};
  } else if (write_error != 0) {
    result.failure = Failure{Failure::Stage::Write, errno_text(write_error)};
  } else if (WIFEXITED(*status)) {
    result.outcome.exited = true;
    result.outcome.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.outcome.signal = WTERMSIG(*status);
  }
  co_return result;
}

}  // namespace

std::vector<ChildInfo> children_of(pid_t parent) {
  std::vector<ChildInfo> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      out.push_back({static_cast<pid_t>(pid), state});
  }
  ::closedir(dir);
  return out;
}

namespace {

void signal_children(const std::vector<std::pair<pid_t, Fd>>& found, const std::set<pid_t>& own, int sig) {
  for (const auto& [pid, pidfd] : found) {
    if (own.count(pid) != 0) ::kill(-pid, sig);
    if (pidfd.fd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd.fd, sig, nullptr, 0);
  }
}

bool all_ended(const std::vector<std::pair<pid_t, Fd>>& found) {
  for (const auto& [pid, pidfd] : found) {
    pollfd p{pidfd.fd, POLLIN, 0};
    if (pidfd.fd >= 0 && ::poll(&p, 1, 0) == 0) return false;
  }
  return true;
}

}  // namespace

Task<RunResult> run_async(Spec spec) {
  // The pipes, the timer and the cancellations between them stay on one
  // strand, whatever the caller's executor runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_child(std::move(spec)), asio::use_awaitable);
}

RunResult run(const Spec& spec) {
  asio::io_context io(1);
  auto done = asio::co_spawn(io, run_async(spec), asio::use_future);
  io.run();
  return done.get();
}

void end_children(std::chrono::milliseconds grace) {
  auto& c = children();
  std::lock_guard lock(c.mutex);
  c.closed = true;
  // Each child held by a pidfd, so that a signal can only reach that very
  // process; one that is already gone gives none and needs nothing.
  std::vector<std::pair<pid_t, Fd>> found;
  for (const ChildInfo& child : children_of(::getpid())) {
    const pid_t pid = child.pid;
    Fd pidfd(open_pidfd(pid));
    if (pidfd.fd >= 0 || c.live.count(pid) != 0) found.emplace_back(pid, std::move(pidfd));
  }
  signal_children(found, c.live, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!all_ended(found) && std::chrono::steady_clock::now() < deadline) ::usleep(5000);
  if (!all_ended(found)) signal_children(found, c.live, SIGKILL);
  for (auto& [pid, pidfd] : found) {
    siginfo_t info{};
    if (pidfd.fd >= 0) {
      // P_PIDFD (Linux 5.4): reaps that very process.
      while (::waitid(static_cast<idtype_t>(3), static_cast<id_t>(pidfd.fd), &info, WEXITED) < 0 && errno == EINTR) {
      }
    } else {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    c.live.erase(pid);
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t c;
    std::size_t n = unicode::decode(bytes, pos, c);
    if (c == 0xFFFD && !(n == 3 && bytes.substr(pos, 3) == "\xEF\xBF\xBD"))
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(pos, n));
    pos += n;
  }
  return out;
}

}  // namespace halvi::process
