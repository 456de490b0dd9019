/*
 * Implements an error-report client: DSN parsing, envelope building, server rate limits, a
 * background sender and crash capture. Events go through capture, which merges scope and
 * breadcrumbs, fills defaults and runs before_send; enqueue then hands them to the sender thread,
 * which posts envelopes and feeds each response into RateLimits. Each scope change rebuilds a
 * prepared crash text, which a fatal-signal handler writes into the crash folder using only
 * async-signal-safe calls. The next create queues those files and deletes each one once a response
 * arrives. create must come first; close removes the handlers, drains the queue within
 * shutdown_timeout and stops the sender.
 */
#include "sentry.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "crypto.hpp"
#include "number.hpp"

namespace halvi::sentry {

// ---------------------------------------------------------------- DSN

namespace {

// Rejects space, every control byte and DEL. Bytes above 0x7F pass, so UTF-8 text is not refused
// here.
bool has_bad_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// At most five digits, 1 to 65535, no sign.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // The length check keeps out six or more digits before parsing. The range is left to
  // number::parse_digits, which is given 65535 as its maximum. Zero is refused after parsing.
  if (s.size() > 5) return std::nullopt;
  auto value = number::parse_digits(s, std::numeric_limits<std::uint16_t>::max());
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

Result<Dsn> parse_dsn(std::string_view text) {
  // Every error message starts with the same phrase, so callers see one consistent prefix.
  auto bad = [](std::string_view why) { return fail("invalid error-report DSN: " + std::string(why)); };
  if (has_bad_char(text)) return bad("it contains white space or control characters");
  Dsn dsn;
  dsn.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  for (char c : text.substr(0, sep)) dsn.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (dsn.scheme != "http" && dsn.scheme != "https") return bad("the scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  // The whole rest is searched, so a '?' or '#' anywhere after the scheme fails. This includes the
  // userinfo.
  if (rest.find_first_of("?#") != std::string_view::npos) return bad("it has a query or a fragment");
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("no project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);

  // rfind splits at the last '@', so the userinfo may itself contain '@' characters.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return bad("no public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  auto colon = userinfo.find(':');
  // When there is no ':', substr with npos takes the whole userinfo as the public key and the
  // secret stays empty.
  dsn.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) dsn.secret_key = std::string(userinfo.substr(colon + 1));
  if (dsn.public_key.empty()) return bad("no public key");

  std::string_view host = hostport;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets, e.g. "[::1]:8080" gives host "[::1]" and port
  // "8080". Its colons must not be mistaken for the port separator.
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("an unclosed IPv6 address");
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the IPv6 address");
      port = after.substr(1);
      if (port.empty()) return bad("an empty port");
    }
    // "[]" has size 2 and so holds no address.
    if (host.size() <= 2) return bad("no host");
  } else if (auto pc = hostport.rfind(':'); pc != std::string_view::npos) {
    host = hostport.substr(0, pc);
    port = hostport.substr(pc + 1);
    if (port.empty()) return bad("an empty port");
  }
  if (host.empty()) return bad("no host");
  if (host.find('@') != std::string_view::npos) return bad("an at sign in the host");
  dsn.host = std::string(host);
  if (!port.empty()) {
    auto p = parse_port(port);
    if (!p) return bad("an invalid port");
    dsn.port = *p;
  } else {
    dsn.port = dsn.scheme == "https" ? 443 : 80;
  }

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  // "/42" gives last = 0, an empty path and project "42". A bare "/" becomes empty after trimming
  // and fails here.
  if (last == std::string_view::npos || last + 1 >= path.size()) return bad("no project id");
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

std::string Dsn::envelope_url() const {
  return scheme + "://" + host + ":" + std::to_string(port) + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const {
  std::string out = "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
  // The secret part is added only when the DSN had one after ':'.
  if (!secret_key.empty()) out += ", sentry_secret=" + secret_key;
  return out;
}

// ---------------------------------------------------------------- small helpers

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  // Reached only for a value outside the named enumerators.
  return "error";
}

std::string new_event_id() { return crypto::hex(crypto::random_uuid()); }

std::string rfc3339(clock::SystemTime t) {
  using namespace std::chrono;
  // The split into seconds and microseconds truncates toward zero. That gives a negative remainder
  // before the epoch, which the next step folds back.
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<time_t>(us / 1'000'000);
  auto frac = us % 1'000'000;
  // Example: t = -1.5 s gives us = -1500000, secs = -1 and frac = -500000. After the fold that
  // becomes secs = -2 and frac = 500000, printed as 1969-12-31T23:59:58.500000Z.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  struct tm tm_utc {};
  gmtime_r(&secs, &tm_utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm_utc.tm_year + 1900, tm_utc.tm_mon + 1,
                tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec, static_cast<int>(frac));
  return buf;
}

// Builds three newline-terminated lines: the envelope header, the item header and the compact
// event. The header gets the event's event_id only when the event has one.
std::string make_envelope(const Json& event, const Dsn& dsn, std::string_view sdk_name, std::string_view sdk_version,
                          std::optional<clock::SystemTime> sent_at) {
  Json header = Json::object();
  if (event.contains("event_id")) header["event_id"] = event["event_id"];
  header["dsn"] = dsn.text;
  header["sdk"] = {{"name", std::string(sdk_name)}, {"version", std::string(sdk_version)}};
  if (sent_at) header["sent_at"] = rfc3339(*sent_at);
  std::string payload = dump_compact(event);
  // "length" is the payload's byte count. The crash text built elsewhere leaves it out, because
  // the handler's tail is not known in advance.
  Json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return dump_compact(header) + "\n" + dump_compact(item) + "\n" + payload + "\n";
}

// ---------------------------------------------------------------- rate limits

namespace {

// Only these names can be held individually. Any other category in a rate-limit header is ignored.
constexpr std::array<std::string_view, 10> known_categories = {"default",       "error",   "transaction", "security",
                                                               "attachment",    "session", "profile",     "replay",
                                                               "metric_bucket", "internal"};
// Every hold is capped at one day, whatever the server sends.
constexpr double max_hold_seconds = 24 * 3600;
constexpr double default_hold_seconds = 60;

std::string strip_spaces(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t') out += c;
  return out;
}

std::optional<double> parse_seconds(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double value = 0;
  // chars_format::fixed refuses exponents, so "1e3" fails the end check. The !(value >= 0) test
  // refuses negatives and NaN.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || !(value >= 0)) return std::nullopt;
  return value;
}

clock::SteadyTime after(clock::SteadyTime now, double seconds) {
  seconds = std::min(seconds, max_hold_seconds);
  // Rounds up to whole milliseconds: 1.2345 s becomes 1234.5 + 0.999, then 1235 ms. Exactly 0.5 s
  // stays 500 ms.
  auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.999));
  return now + std::chrono::duration_cast<clock::SteadyTime::duration>(ms);
}

// Always returns at least one part. An empty input gives one empty part, and "a,,b" gives "a", ""
// and "b". Empty entries are skipped by the caller.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

}  // namespace

// Keeps the later of the stored and the new time, so a shorter limit never cuts an existing hold
// short.
void RateLimits::hold(const std::string& category, clock::SteadyTime t) {
  auto [it, inserted] = until_.emplace(category, t);
  if (!inserted && it->second < t) it->second = t;
}

// Example header "60:error;transaction:org, 10::key": spaces are removed, error and transaction
// are held for 60 s, and the empty category list of the second entry holds everything ("") for 10
// s.
void RateLimits::update(const HttpResponse& response, clock::SteadyTime now) {
  if (auto header = response.header("x-sentry-rate-limits")) {
    std::string text = strip_spaces(*header);
    for (std::string_view entry : split(text, ',')) {
      if (entry.empty()) continue;
      auto fields = split(entry, ':');
      // Missing or unparsable seconds fall back to 60 s rather than dropping the entry.
      double seconds = parse_seconds(fields[0]).value_or(default_hold_seconds);
      std::string_view categories = fields.size() > 1 ? fields[1] : std::string_view{};
      if (categories.empty()) {
        hold("", after(now, seconds));
        continue;
      }
      for (std::string_view cat : split(categories, ';')) {
        if (std::find(known_categories.begin(), known_categories.end(), cat) != known_categories.end())
          hold(std::string(cat), after(now, seconds));
      }
    }
    // When the rate-limit header is present, a 429 status and Retry-After are not consulted.
    return;
  }
  if (response.status == 429) {
    double seconds = default_hold_seconds;
    // Retry-After is read only as seconds; any other form keeps the 60 s default.
    if (auto retry = response.header("retry-after")) seconds = parse_seconds(strip_spaces(*retry)).value_or(seconds);
    hold("", after(now, seconds));
  }
}

std::optional<clock::SteadyTime> RateLimits::until(std::string_view category) const {
  auto it = until_.find(std::string(category));
  if (it == until_.end()) return std::nullopt;
  return it->second;
}

// The "" entry holds every category, so it is checked before the category's own entry.
bool RateLimits::limited(std::string_view category, clock::SteadyTime now) const {
  auto all = until_.find("");
  if (all != until_.end() && now < all->second) return true;
  auto it = until_.find(std::string(category));
  return it != until_.end() && now < it->second;
}

// ---------------------------------------------------------------- crash file (signal side)

namespace {

constexpr std::string_view crash_prefix = "crash-";
constexpr std::string_view crash_suffix = ".envelope";
constexpr int fatal_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};

// Everything the signal handler needs, built in ordinary code beforehand.
struct PreparedCrash {
  std::string tmp_path;
  std::string path;
  std::string prefix;  // envelope and event text up to the event's closing brace
};

// The handler reads the current prepared text through this pointer. Ordinary code swaps it through
// publish.
std::atomic<PreparedCrash*> g_prepared{nullptr};
// Only incremented, never decremented. Once a handler has entered, publish stops freeing replaced
// texts for the rest of the process.
std::atomic<int> g_in_handler{0};

// Swaps in the new text; the old one is freed unless a handler may be
// reading it (then it is left alone: the process is ending anyway).
void publish(PreparedCrash* next) {
  PreparedCrash* old = g_prepared.exchange(next);
  if (old && g_in_handler.load() == 0) delete old;
}

// Retries after EINTR and resumes after short writes. Any other error stops quietly, because a
// handler has nowhere to report it.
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

// Builds digits in reverse, then copies them forward, padding with zeros up to min_digits.
// Example: tv_nsec 5000000 gives 5000 µs, written as "005000" with min_digits 6.
void write_uint(int fd, unsigned long long v, int min_digits) {
  // 24 bytes cover the 20 digits of the largest 64-bit value and the padding widths used here.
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

// Each text starts with a comma, because it continues the event object left open by the prepared
// prefix.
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
  // errno is saved because open, write and the other calls below may change it under the
  // interrupted code.
  int saved_errno = errno;
  g_in_handler.fetch_add(1);
  // A null pointer means no text is prepared or reporting is switched off. Then only the default
  // action runs.
  if (PreparedCrash* p = g_prepared.load()) {
    // O_TRUNC overwrites a temporary file left by an earlier unfinished run. The final name
    // appears only through rename, so readers never see a half-written report.
    int fd = ::open(p->tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, p->prefix.data(), p->prefix.size());
      write_str(fd, signal_exception(sig));
      struct timespec ts {};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      write_str(fd, R"(,"timestamp":)");
      // The timestamp is written as a JSON number of seconds with six fractional digits, for
      // example 1700000000.000123.
      write_uint(fd, static_cast<unsigned long long>(ts.tv_sec), 1);
      write_str(fd, ".");
      write_uint(fd, static_cast<unsigned long long>(ts.tv_nsec / 1000), 6);
      // Closes the event object opened in the prefix and ends the payload line.
      write_str(fd, "}\n");
      ::close(fd);
      ::rename(p->tmp_path.c_str(), p->path.c_str());
    }
  }
  // Let the default action end the process once the handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  // The signal stays blocked while the handler runs, so the raise above is delivered only after
  // return, under SIG_DFL.
  errno = saved_errno;
}

// Holds what install_handlers replaced, so uninstall_handlers can put it back. installed is true
// only between those two calls.
struct InstalledHandlers {
  std::atomic<bool> installed{false};
  struct sigaction previous[std::size(fatal_signals)]{};
  std::terminate_handler previous_terminate = nullptr;
};

// __cxa_demangle returns malloc'd memory, freed here. On failure the raw mangled name is used.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = (status == 0 && out) ? out : name;
  std::free(out);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- the client

struct Queued {
  Json event;
  // Set for reports read from crash files, so the sender deletes the file once the server has
  // answered.
  std::optional<std::filesystem::path> remove_after;  // a crash report sent from its file
};

// mutex guards the queue, limits and the in_flight, stopping, closed and finished flags, and cv
// signals changes to any of them. scope_mutex separately guards scope and breadcrumbs.
struct Client::Impl {
  Options options;
  std::optional<Dsn> dsn;
  std::shared_ptr<HttpClient> http;

  std::mutex scope_mutex;
  Scope scope;
  std::deque<Json> breadcrumbs;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Queued> queue;
  RateLimits limits;
  bool in_flight = false;
  bool stopping = false;
  bool closed = false;
  bool finished = false;
  // Passed to the HTTP post so close can cut a request short.
  std::atomic<bool> cancel{false};
  std::thread sender;

  InstalledHandlers handlers;
  // Serialises rebuilding the crash text, so the newest scope is the one
  // that stays published.
  std::mutex prepare_mutex;

  bool enabled() const { return dsn.has_value(); }
  std::string client_name() const { return options.sdk_name + "/" + options.sdk_version; }

  // An empty hook passes the value through. Callers treat any non-object result, including the
  // null from a throwing hook, as a drop.
  Json run_hook(const EventHook& hook, Json value) {
    if (!hook) return value;
    try {
      return hook(std::move(value));
    } catch (...) {
      return nullptr;  // a failing hook drops what it was given
    }
  }

  // Tag precedence rises from client scope to local scope to the event's own tags. For user, the
  // event's own value wins, then local, then client scope.
  void apply_scope(Json& event, const Scope* local) {
    std::lock_guard lock(scope_mutex);
    Json tags = Json::object();
    for (const auto& [k, v] : scope.tags) tags[k] = v;
    if (local)
      for (const auto& [k, v] : local->tags) tags[k] = v;
    if (event.contains("tags") && event["tags"].is_object())
      for (auto& [k, v] : event["tags"].items()) tags[k] = v;
    if (!tags.empty()) event["tags"] = std::move(tags);

    if (!event.contains("user")) {
      if (local && !local->user.is_null())
        event["user"] = local->user;
      else if (!scope.user.is_null())
        event["user"] = scope.user;
    }

    // Client breadcrumbs come first, then the event's own, taken either from {"values": [...]} or
    // from a bare array.
    Json crumbs = Json::array();
    for (const auto& c : breadcrumbs) crumbs.push_back(c);
    if (event.contains("breadcrumbs")) {
      const Json& own = event["breadcrumbs"];
      const Json* values = own.is_object() && own.contains("values") ? &own["values"] : &own;
      if (values->is_array())
        for (const auto& c : *values) crumbs.push_back(c);
    }
    // Trims from the front so the newest are kept. With max 3, two client and two event crumbs
    // drop the oldest client crumb.
    if (crumbs.size() > options.max_breadcrumbs)
      crumbs.erase(crumbs.begin(),
                   crumbs.begin() + static_cast<std::ptrdiff_t>(crumbs.size() - options.max_breadcrumbs));
    if (!crumbs.empty())
      event["breadcrumbs"] = {{"values", std::move(crumbs)}};
    else
      event.erase("breadcrumbs");
  }

  void fill_defaults(Json& event) {
    if (!event.contains("event_id") || !event["event_id"].is_string()) event["event_id"] = new_event_id();
    if (!event.contains("timestamp")) event["timestamp"] = rfc3339(clock::system_now());
    if (!event.contains("platform")) event["platform"] = "native";
    if (!event.contains("level")) event["level"] = "error";
    if (!event.contains("release") && !options.release.empty()) event["release"] = options.release;
    if (!event.contains("environment") && !options.environment.empty()) event["environment"] = options.environment;
    // sdk is always overwritten, unlike the other defaults, which fill only missing keys.
    event["sdk"] = {{"name", options.sdk_name}, {"version", options.sdk_version}};
  }

  // Queues a finished event; false when dropped.
  bool enqueue(Queued item) {
    std::lock_guard lock(mutex);
    // Checks the "error" category, which limited also treats as held while a hold on "" lasts.
    if (closed || limits.limited("error", clock::steady_now())) return false;
    // A full queue refuses the new item and keeps what is already waiting.
    if (queue.size() >= options.queue_capacity) return false;  // full: the newest goes
    queue.push_back(std::move(item));
    cv.notify_all();
    return true;
  }

  // Returns the event id once the event is queued. It returns nothing when disabled, closed, not
  // an object, dropped by before_send, rate limited or refused by a full queue.
  std::optional<std::string> capture(Json event, const Scope* local) {
    if (!enabled() || !event.is_object()) return std::nullopt;
    {
      // An early check that avoids building a scope for a closed client. enqueue checks again
      // under the same lock.
      std::lock_guard lock(mutex);
      if (closed) return std::nullopt;
    }
    apply_scope(event, local);
    fill_defaults(event);
    event = run_hook(options.before_send, std::move(event));
    if (!event.is_object()) return std::nullopt;
    // Checked again because before_send may have removed or replaced the id.
    if (!event.contains("event_id") || !event["event_id"].is_string()) event["event_id"] = new_event_id();
    std::string id = event["event_id"].get<std::string>();
    if (!enqueue(Queued{std::move(event), std::nullopt})) return std::nullopt;
    return id;
  }

  // A custom transport gets only the envelope body; the auth headers and URL are built only for
  // the HTTP path. Failures of either return nothing.
  std::optional<HttpResponse> send(const Queued& item) {
    std::string body = make_envelope(item.event, *dsn, options.sdk_name, options.sdk_version, clock::system_now());
    if (options.transport) {
      try {
        return options.transport(body);
      } catch (...) {
        return std::nullopt;
      }
    }
    HttpHeaders headers = {{"Content-Type", "application/x-sentry-envelope"},
                           {"X-Sentry-Auth", dsn->auth_header(client_name())}};
    auto r = http->post(dsn->envelope_url(), headers, std::move(body), options.transfer_timeout, &cancel);
    if (!r) return std::nullopt;
    return std::move(r).value();
  }

  // Holds a shared_ptr, so Impl stays alive even after close detaches this thread.
  static void run_sender(std::shared_ptr<Impl> self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      // stopping wins over a non-empty queue: items left at stop are never sent.
      self->cv.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
      if (self->stopping) break;
      Queued item = std::move(self->queue.front());
      self->queue.pop_front();
      // A held item is still popped and then dropped without sending, so a long hold empties the
      // queue.
      bool held = self->limits.limited("error", clock::steady_now());
      // in_flight covers the time the lock is released, so flush and close wait for the popped
      // item too.
      self->in_flight = true;
      lock.unlock();
      std::optional<HttpResponse> response;
      if (!held) {
        try {
          response = self->send(item);
        } catch (...) {
        }
        // Any response counts, even an error status, so a crash file is deleted once the server
        // has answered. It stays only when nothing came back.
        if (response && item.remove_after) {
          std::error_code ec;
          std::filesystem::remove(*item.remove_after, ec);
        }
      }
      lock.lock();
      if (response) self->limits.update(*response, clock::steady_now());
      self->in_flight = false;
      self->cv.notify_all();
    }
    // finished is set with the lock held, so flush and close see it together with the wakeup.
    self->finished = true;
    self->cv.notify_all();
  }

  bool flush(std::chrono::milliseconds timeout) {
    if (!enabled()) return true;
    std::unique_lock lock(mutex);
    // true once everything queued has been handled or the sender has ended. false when the timeout
    // passes first.
    return cv.wait_for(lock, timeout, [&] { return (queue.empty() && !in_flight) || finished; });
  }

  // ---- crash reports

  std::string crash_path(const std::string& id) const {
    // Dereferences crash_folder. prepare_crash checks it before calling this.
    return (*options.crash_folder / (std::string(crash_prefix) + id + std::string(crash_suffix))).string();
  }

  // Rebuilds the text the signal handler writes, from the current scope.
  void prepare_crash() {
    std::lock_guard prepare_lock(prepare_mutex);
    // The installed check keeps a setter called after uninstall from publishing a text again.
    if (!handlers.installed || !options.crash_folder || !enabled()) return;
    Json event = Json::object();
    event["level"] = "fatal";
    apply_scope(event, nullptr);
    fill_defaults(event);
    // The handler writes the timestamp of the crash itself. It is erased here and again after the
    // hook in case the hook adds one.
    event.erase("timestamp");
    event = run_hook(options.before_send, std::move(event));
    if (!event.is_object()) {
      // A hook that drops the event also switches crash writing off until the next rebuild.
      publish(nullptr);
      return;
    }
    event.erase("timestamp");
    // The handler writes its own exception member, and a second one would duplicate the key.
    event.erase("exception");
    // Because each rebuild starts from a new object, each prepared text carries a fresh event id.
    if (!event.contains("event_id") || !event["event_id"].is_string()) event["event_id"] = new_event_id();
    std::string id = event["event_id"].get<std::string>();
    Json header = {{"event_id", id}, {"dsn", dsn->text}, {"sdk", event["sdk"]}};
    std::string body = dump_compact(event);
    // A compact object dump always ends in '}'. Without it the handler can append members and
    // close the object itself.
    body.pop_back();  // the closing brace: the handler adds the rest
    auto* p = new PreparedCrash;
    p->path = crash_path(id);
    p->tmp_path = p->path + ".tmp";
    p->prefix = dump_compact(header) + "\n" + R"({"type":"event","content_type":"application/json"})" + "\n" + body;
    publish(p);
  }

  // Runs at start. Each crash file goes through before_send again before it is sent.
  void queue_pending_crashes() {
    if (!options.crash_folder) return;
    auto files = pending_crash_reports(*options.crash_folder);
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      std::istringstream lines(text);
      std::string header, item, payload;
      std::getline(lines, header);
      std::getline(lines, item);
      // Only the third line, the event, is used. The header and item lines are rebuilt when the
      // event is sent.
      std::getline(lines, payload);
      Json event = parse_or_discarded(payload);
      std::error_code ec;
      if (!event.is_object()) {
        std::filesystem::remove(path, ec);  // torn or foreign: nothing to send
        continue;
      }
      event = run_hook(options.before_send, std::move(event));
      if (!event.is_object()) {
        std::filesystem::remove(path, ec);
        continue;
      }
      // A file refused by a full queue or a rate limit stays on disk and is tried again at the
      // next start.
      enqueue(Queued{std::move(event), path});
    }
  }

  void install_handlers(const std::shared_ptr<Impl>& self);
  void uninstall_handlers();
};

namespace {

std::mutex g_terminate_mutex;
// Weak, so the terminate handler never keeps a closed client alive. It is set and cleared under
// g_terminate_mutex.
std::weak_ptr<Client::Impl> g_terminate_client;
// Ensures that only the first call to std::terminate reports, even if terminate runs again during
// reporting.
std::atomic<bool> g_terminating{false};
// Allocated once and reused by later installs.
char* g_alt_stack = nullptr;  // never freed: a handler may run during exit
std::size_t g_alt_stack_size = 0;

// Builds one exception value for the terminate event. It names the demangled dynamic type and
// what() for std::exception, and only the type for anything else.
Json describe_current_exception() {
  Json value = {{"mechanism", {{"type", "std::terminate"}, {"handled", false}}}};
  std::exception_ptr e = std::current_exception();
  if (!e) {
    value["type"] = "std::terminate";
    value["value"] = "std::terminate was called without an active exception";
    return value;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    value["type"] = demangle(typeid(ex).name());
    value["value"] = std::string(ex.what());
  } catch (...) {
    // Valid here because the code is inside the catch block of the rethrown exception.
    const std::type_info* t = abi::__cxa_current_exception_type();
    value["type"] = t ? demangle(t->name()) : std::string("unknown exception");
  }
  return value;
}

// Captures a fatal event and waits up to shutdown_timeout for it to be sent. That wait blocks the
// terminating thread.
[[noreturn]] void on_terminate() {
  if (!g_terminating.exchange(true)) {
    std::shared_ptr<Client::Impl> impl;
    {
      std::lock_guard lock(g_terminate_mutex);
      impl = g_terminate_client.lock();
    }
    if (impl && impl->enabled()) {
      try {
        Json event = {{"level", "fatal"}, {"exception", {{"values", Json::array({describe_current_exception()})}}}};
        impl->capture(std::move(event), nullptr);
        impl->flush(impl->options.shutdown_timeout);
      } catch (...) {
      }
    }
  }
  // The report has gone out: the abort below must not write a second one.
  publish(nullptr);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

// Order matters: installed must be true before prepare_crash, or the rebuild returns without
// publishing.
void Client::Impl::install_handlers(const std::shared_ptr<Impl>& self) {
  {
    std::lock_guard lock(g_terminate_mutex);
    g_terminate_client = self;
  }
  // A stack overflow needs a stack of its own to run the handler on.
  stack_t current{};
  // Only a thread with no alternate stack gets one, so a stack set up elsewhere is left in place.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    if (!g_alt_stack) {
      // At least 64 KiB, since the handler's calls need more than a bare minimum.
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
  // SA_SIGINFO selects the three-argument handler, SA_ONSTACK uses the alternate stack, and
  // SA_RESETHAND restores the default on entry, so a fault inside the handler ends the process.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) ::sigaction(fatal_signals[i], &sa, &handlers.previous[i]);
  handlers.previous_terminate = std::set_terminate(on_terminate);
  handlers.installed = true;
  prepare_crash();
}

void Client::Impl::uninstall_handlers() {
  {
    std::lock_guard prepare_lock(prepare_mutex);
    // exchange makes a second call a no-op. Clearing it under prepare_mutex stops a concurrent
    // rebuild from republishing afterwards.
    if (!handlers.installed.exchange(false)) return;
    publish(nullptr);
  }
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
    ::sigaction(fatal_signals[i], &handlers.previous[i], nullptr);
  std::set_terminate(handlers.previous_terminate);
  std::lock_guard lock(g_terminate_mutex);
  g_terminate_client.reset();
}

// An empty DSN gives a disabled client with no thread, handlers or crash folder work. A bad DSN or
// HTTP setup failure is returned as an error.
Result<std::shared_ptr<Client>> Client::create(Options options) {
  auto impl = std::make_shared<Impl>();
  if (!options.dsn.empty()) {
    auto dsn = parse_dsn(options.dsn);
    if (!dsn) return std::move(dsn).take_error();
    impl->dsn = std::move(dsn).value();
    if (!options.transport) {
      auto http = HttpClient::create(options.user_agent);
      if (!http) return std::move(http).take_error();
      impl->http = std::move(http).value();
    }
  }
  // A capacity of zero would refuse every event, so it is raised to one.
  if (options.queue_capacity == 0) options.queue_capacity = 1;
  impl->options = std::move(options);
  if (!impl->enabled()) return std::shared_ptr<Client>(new Client(impl));

  if (impl->options.crash_folder && impl->options.install_crash_handlers) {
    std::error_code ec;
    std::filesystem::create_directories(*impl->options.crash_folder, ec);
  }
  // The sender starts before pending crash files are queued, so they begin sending at once.
  impl->sender = std::thread(&Impl::run_sender, impl);
  impl->queue_pending_crashes();
  // Handlers are installed only after older reports are read, so a new crash file cannot be queued
  // as pending.
  if (impl->options.install_crash_handlers) impl->install_handlers(impl);
  return std::shared_ptr<Client>(new Client(impl));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { close(); }

bool Client::enabled() const { return impl_->enabled(); }

// Each scope setter rebuilds the whole crash text, so every call pays for a JSON dump under
// prepare_mutex.
void Client::set_user(Json user) {
  if (!enabled()) return;
  {
    std::lock_guard lock(impl_->scope_mutex);
    impl_->scope.user = std::move(user);
  }
  impl_->prepare_crash();
}

void Client::set_tag(std::string key, std::string value) {
  if (!enabled()) return;
  {
    std::lock_guard lock(impl_->scope_mutex);
    impl_->scope.tags[std::move(key)] = std::move(value);
  }
  impl_->prepare_crash();
}

void Client::remove_tag(const std::string& key) {
  if (!enabled()) return;
  {
    std::lock_guard lock(impl_->scope_mutex);
    impl_->scope.tags.erase(key);
  }
  impl_->prepare_crash();
}

void Client::add_breadcrumb(Json breadcrumb) {
  if (!enabled() || !breadcrumb.is_object()) return;
  // The timestamp is set before the hook, so before_breadcrumb sees it and may change it.
  if (!breadcrumb.contains("timestamp")) breadcrumb["timestamp"] = rfc3339(clock::system_now());
  breadcrumb = impl_->run_hook(impl_->options.before_breadcrumb, std::move(breadcrumb));
  if (!breadcrumb.is_object()) return;
  {
    std::lock_guard lock(impl_->scope_mutex);
    impl_->breadcrumbs.push_back(std::move(breadcrumb));
    while (impl_->breadcrumbs.size() > impl_->options.max_breadcrumbs) impl_->breadcrumbs.pop_front();
  }
  impl_->prepare_crash();
}

std::optional<std::string> Client::capture_event(Json event, const Scope* local) {
  return impl_->capture(std::move(event), local);
}

std::optional<std::string> Client::capture_message(std::string_view message, Level level, const Scope* local,
                                                   std::string_view logger) {
  // Example: message "disk full" at warning level gives
  // {"level":"warning","message":{"formatted":"disk full"}}.
  Json event = {{"level", std::string(level_name(level))}, {"message", {{"formatted", std::string(message)}}}};
  if (!logger.empty()) event["logger"] = std::string(logger);
  return impl_->capture(std::move(event), local);
}

bool Client::flush(std::chrono::milliseconds timeout) { return impl_->flush(timeout); }

// Steps: mark closed so captures stop, remove the handlers, wait up to shutdown_timeout for the
// queue to drain, then stop and cancel the sender, waiting 300 ms more.
void Client::close() {
  Impl& s = *impl_;
  if (!s.enabled()) return;
  {
    std::lock_guard lock(s.mutex);
    // A second close, including the one from the destructor, returns here.
    if (s.closed) return;
    s.closed = true;
  }
  s.uninstall_handlers();
  auto deadline = std::chrono::steady_clock::now() + s.options.shutdown_timeout;
  std::unique_lock lock(s.mutex);
  s.cv.wait_until(lock, deadline, [&] { return (s.queue.empty() && !s.in_flight) || s.finished; });
  s.stopping = true;
  s.cancel = true;
  s.cv.notify_all();
  // A request in flight notices the cancel within about 100 ms.
  bool done = s.cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return s.finished; });
  lock.unlock();
  // Also covers a disabled client: it returns before reaching here, because no sender exists.
  if (!s.sender.joinable()) return;
  if (done)
    s.sender.join();
  else
    s.sender.detach();  // it owns what it uses and ends on its own
}

// Deletes leftover temporary files along the way. Listing errors end the scan quietly with what
// was found so far.
std::vector<std::filesystem::path> Client::pending_crash_reports(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(crash_prefix)) continue;
    if (name.ends_with(std::string(crash_suffix) + ".tmp")) {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);  // a handler that did not finish
      continue;
    }
    if (name.ends_with(crash_suffix) && it->is_regular_file()) out.push_back(it->path());
  }
  // Sorted by path for a stable order. Event ids are random, so this is not crash order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace halvi::sentry
