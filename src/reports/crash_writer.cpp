// The fatal-signal handler and what it writes: the prepared envelope text,
// the signal as the event's exception and the time, into a file of its own.
// Everything the handler runs must be async-signal-safe.
#include "crash_writer.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace halvi::sentry::crash {
namespace {

// publish swaps the envelope in, and the handler reads it with one atomic load, so the handler
// takes no lock.
std::atomic<PreparedCrash*> g_prepared{nullptr};
// This counts the handlers currently running; publish checks it before freeing the envelope it
// replaces.
std::atomic<int> g_in_handler{0};
char* g_alt_stack = nullptr;  // never freed: a handler may run during exit
std::size_t g_alt_stack_size = 0;

// Partial writes are continued and EINTR is retried. Any other error ends the write without a
// report, because the handler has nowhere to send one.
void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void write_str(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

// Digits are produced least significant first and then reversed, and min_digits pads the front
// with zeros. For example, v = 42 with min_digits 6 gives "240000", which is written as "000042".
// Twenty digits cover any 64-bit value.
void write_uint(int fd, unsigned long long v, int min_digits) {
  char buf[24];
  int i = 0;
  do {
    buf[i++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || i < min_digits);
  char out[24];
  for (int j = 0; j < i; ++j) out[j] = buf[i - 1 - j];
  write_all(fd, out, static_cast<std::size_t>(i));
}

// Each fragment is a fixed literal that begins with ',', so it continues the object the prefix
// opened.
const char* signal_exception(int sig) {
  switch (sig) {
    case SIGSEGV:
      return R"(,"exception":{"values":[{"type":"SIGSEGV","value":"Segmentation fault","mechanism":{"type":"signalhandler","handled":false,"meta":{"signal":{"name":"SIGSEGV","number":11}}}}]})";
    case SIGABRT:
      return R"(,"exception":{"values":[{"type":"SIGABRT","value":"Aborted","mechanism":{"type":"signalhandler","handled":false,"meta":{"signal":{"name":"SIGABRT","number":6}}}}]})";
    case SIGBUS:
      return R"(,"exception":{"values":[{"type":"SIGBUS","value":"Bus error","mechanism":{"type":"signalhandler","handled":false,"meta":{"signal":{"name":"SIGBUS","number":7}}}}]})";
    case SIGILL:
      return R"(,"exception":{"values":[{"type":"SIGILL","value":"Illegal instruction","mechanism":{"type":"signalhandler","handled":false,"meta":{"signal":{"name":"SIGILL","number":4}}}}]})";
    case SIGFPE:
      return R"(,"exception":{"values":[{"type":"SIGFPE","value":"Floating point exception","mechanism":{"type":"signalhandler","handled":false,"meta":{"signal":{"name":"SIGFPE","number":8}}}}]})";
    default:
      return R"(,"exception":{"values":[{"type":"signal","value":"Fatal signal","mechanism":{"type":"signalhandler","handled":false}}]})";
  }
}

// Only async-signal-safe calls from here on: open, write, close, rename,
// clock_gettime, signal, raise.
void on_fatal_signal(int sig, siginfo_t*, void*) {
  int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (PreparedCrash* p = g_prepared.load()) {
    // The file is written under tmp_path and renamed to path only once complete, so path holds
    // either nothing or a whole event. O_TRUNC clears any leftover partial file. The closing "}\n"
    // ends the object, so the prefix must be the event's JSON text without its closing brace.
    int fd = ::open(p->tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, p->prefix.data(), p->prefix.size());
      write_str(fd, signal_exception(sig));
      struct timespec ts {};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      write_str(fd, R"(,"timestamp":)");
      write_uint(fd, static_cast<unsigned long long>(ts.tv_sec), 1);
      write_str(fd, ".");
      // tv_nsec / 1000 lies between 0 and 999999, so padding to six digits keeps the fraction
      // exact: 5000 ns is written as ".000005".
      write_uint(fd, static_cast<unsigned long long>(ts.tv_nsec / 1000), 6);
      write_str(fd, "}\n");
      ::close(fd);
      ::rename(p->tmp_path.c_str(), p->path.c_str());
    }
  }
  // Let the default action end the process once the handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

}  // namespace

// The old envelope is freed only if no handler is running at that moment; otherwise it is left
// allocated.
void publish(std::unique_ptr<PreparedCrash> next) {
  PreparedCrash* old = g_prepared.exchange(next.release());
  if (old && g_in_handler.load() == 0) delete old;
}

void install_handlers(SavedActions& saved) {
  // A stack overflow needs a stack of its own to run the handler on.
  stack_t current{};
  // An alternate stack is installed only when none is set, so one set elsewhere is kept. It is at
  // least 64 KiB.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    if (!g_alt_stack) {
      g_alt_stack_size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
      g_alt_stack = new char[g_alt_stack_size];
    }
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = g_alt_stack_size;
    ::sigaltstack(&ss, nullptr);
  }
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND restores the default action on entry, so a second fault inside the handler ends
  // the process instead of re-entering it.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  // previous[i] is saved at the same index as fatal_signals[i], which is how restore_handlers puts
  // each action back.
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) ::sigaction(fatal_signals[i], &sa, &saved.previous[i]);
}

void restore_handlers(const SavedActions& saved) {
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) ::sigaction(fatal_signals[i], &saved.previous[i], nullptr);
}

}  // namespace halvi::sentry::crash
