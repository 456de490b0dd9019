#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "unicode.hpp"

extern char** environ;

namespace halvi::process {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Closes the descriptor it holds.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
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

// A write to a pipe whose reader has gone raises SIGPIPE in the writing
// thread. Blocking it here turns that into EPIPE; a SIGPIPE that became
// pending meanwhile is taken off before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Milliseconds for poll until the deadline (rounded up), or -1 without one.
int poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// Feeds the input and drains the outputs together, so that a child which
// writes much before reading cannot stall on a full pipe. Returns the write
// error (errno), or 0; `timed_out` tells whether the deadline ended it.
int pump(Fd& in, std::string_view input, Fd& out, std::string* out_text, Fd& err, std::string* err_text,
         const Deadline& deadline, bool& timed_out) {
  int write_error = 0;
  std::size_t written = 0;
  if (in.fd >= 0 && input.empty()) in.reset();
  if (in.fd >= 0 && !set_nonblocking(in.fd)) {
    write_error = errno;
    in.reset();
  }
  char buf[8192];
  while (in.fd >= 0 || out.fd >= 0 || err.fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int in_i = -1, out_i = -1, err_i = -1;
    if (in.fd >= 0) fds[in_i = static_cast<int>(n++)] = {in.fd, POLLOUT, 0};
    if (out.fd >= 0) fds[out_i = static_cast<int>(n++)] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[err_i = static_cast<int>(n++)] = {err.fd, POLLIN, 0};
    if (passed(deadline)) {
      timed_out = true;
      break;
    }
    int r = ::poll(fds, n, poll_timeout(deadline));
    if (r == 0) continue;
    if (r < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to wait for; the exit status still counts.
      if (in.fd >= 0 && write_error == 0) write_error = errno;
      break;
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = ::write(in.fd, input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written == input.size()) in.reset();
      } else if (w == 0) {
        write_error = EIO;  // a write that takes nothing would loop for ever
        in.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        write_error = errno;
        in.reset();
      }
    }
    auto drain = [&](int idx, Fd& fd, std::string* text) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        if (text != nullptr) text->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_i, out, out_text);
    drain(err_i, err, err_text);
  }
  return write_error;
}

// Waits for the child to end, until the deadline; false when it passed.
bool wait_until(pid_t pid, const Deadline& deadline) {
  if (!deadline) return true;
  // A descriptor that becomes readable when the child ends (Linux 5.3).
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    if (exited.fd >= 0) {
      pollfd p{exited.fd, POLLIN, 0};
      int r = ::poll(&p, 1, poll_timeout(deadline));
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) exited.reset();  // look by hand below
    }
    if (exited.fd < 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return true;
      if (passed(deadline)) return false;
      timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    if (passed(deadline)) return false;
  }
}

}  // namespace

RunResult run(const Spec& spec) {
  RunResult result;
  auto fail = [&](Failure::Stage stage, int err) {
    result.failure = Failure{stage, errno_text(err)};
    return result;
  };
  if (spec.argv.empty()) return fail(Failure::Stage::Start, EINVAL);

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (spec.input && !make_pipe(in_r, in_w)) return fail(Failure::Stage::Start, errno);
  if (spec.capture_stdout && !make_pipe(out_r, out_w)) return fail(Failure::Stage::Start, errno);
  if (spec.capture_stderr && !make_pipe(err_r, err_w)) return fail(Failure::Stage::Start, errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.input)
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (spec.capture_stdout)
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (spec.capture_stderr)
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // Sockets and files the program holds open (printer connections, web
  // requests) are not the child's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal handling and an empty mask, whatever
  // the runtime's threads have set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A group of its own, so that a child past its time is killed together
  // with whatever it started.
  if (spec.time_limit) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, static_cast<short>(flags));

  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const Deadline deadline = spec.time_limit ? Deadline(Clock::now() + *spec.time_limit) : Deadline(std::nullopt);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Failure::Stage::Start, rc);

  // The child's ends belong to the child now.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  int write_error;
  bool timed_out = false;
  {
    SigpipeBlock block;
    write_error = pump(in_w, spec.input.value_or(std::string_view()), out_r, &result.outcome.out, err_r,
                       &result.outcome.err, deadline, timed_out);
  }
  if (!timed_out) timed_out = !wait_until(pid, deadline);
  if (timed_out) {
    // The child has not been reaped, so its group id cannot have been reused.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it left the group
    in_w.reset();
    out_r.reset();
    err_r.reset();
  }

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  int wait_error = waited < 0 ? errno : 0;

  if (timed_out) {
    result.failure = Failure{Failure::Stage::TimedOut, "timed out"};
    return result;
  }
  if (write_error != 0) return fail(Failure::Stage::Write, write_error);
  if (wait_error != 0) return fail(Failure::Stage::Wait, wait_error);
  if (WIFEXITED(status)) {
    result.outcome.exited = true;
    result.outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.outcome.signal = WTERMSIG(status);
  }
  return result;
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
