// The error-report client: scope, breadcrumbs and hooks applied to every
// event before the sender gets it; the crash text kept ready for the signal
// handler; reports of uncaught exceptions; crash reports of an earlier run
// queued at start.
#include "sentry_client.hpp"

#include <cxxabi.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "clock.hpp"
#include "crash_writer.hpp"
#include "sentry_dsn.hpp"
#include "sentry_sender.hpp"

namespace halvi::sentry {

namespace {

// Process-wide record of the handlers this client took over. The previous signal actions and
// terminate handler are saved here so that uninstall_handlers can put them back. `installed` is
// atomic and is flipped with exchange, so a second uninstall does nothing.
struct InstalledHandlers {
  std::atomic<bool> installed{false};
  crash::SavedActions previous_signals;
  std::terminate_handler previous_terminate = nullptr;
};

// Falls back to the mangled name when demangling fails. The buffer the runtime allocated is freed
// whether or not it was used.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = (status == 0 && out) ? out : name;
  std::free(out);
  return s;
}

}  // namespace

// Holds one client's state. Scope and breadcrumbs are read and written under scope_mutex. When
// prepare_crash needs both locks, it takes prepare_mutex first and scope_mutex second, inside
// apply_scope. Callers such as set_user release scope_mutex before calling prepare_crash, so the
// two locks are never taken in the opposite order.
struct Client::Impl {
  Options options;
  std::optional<Dsn> dsn;
  std::shared_ptr<Sender> sender;  // set when enabled

  std::mutex scope_mutex;
  Scope scope;
  std::deque<Json> breadcrumbs;

  InstalledHandlers handlers;
  // Serialises rebuilding the crash text, so the newest scope is the one
  // that stays published.
  std::mutex prepare_mutex;

  bool enabled() const { return dsn.has_value(); }

  // A missing hook passes the value through unchanged. Callers treat a non-object result as
  // dropped, so an exception thrown by the hook drops the item.
  Json run_hook(const EventHook& hook, Json value) {
    if (!hook) return value;
    try {
      return hook(std::move(value));
    } catch (...) {
      return nullptr;  // a failing hook drops what it was given
    }
  }

  // Tags are merged in rising precedence: process scope, then `local`, then the event's own tags.
  // For example, scope {a:1}, local {a:2,b:3} and event {b:4} give {a:2,b:4}. The user is taken
  // from the event first, then `local`, then the scope.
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

    // Stored breadcrumbs come first, then the event's own, given either as {"values":[...]} or as
    // a bare array. Trimming from the front keeps the newest. For example, 95 stored plus 10 own
    // with a limit of 100 drops the first 5. A limit of 0 leaves none, and the key is removed.
    Json crumbs = Json::array();
    for (const auto& c : breadcrumbs) crumbs.push_back(c);
    if (event.contains("breadcrumbs")) {
      const Json& own = event["breadcrumbs"];
      const Json* values = own.is_object() && own.contains("values") ? &own["values"] : &own;
      if (values->is_array())
        for (const auto& c : *values) crumbs.push_back(c);
    }
    if (crumbs.size() > options.max_breadcrumbs)
      crumbs.erase(crumbs.begin(),
                   crumbs.begin() + static_cast<std::ptrdiff_t>(crumbs.size() - options.max_breadcrumbs));
    if (!crumbs.empty())
      event["breadcrumbs"] = {{"values", std::move(crumbs)}};
    else
      event.erase("breadcrumbs");
  }

  // Only fields the event lacks are filled in, except `sdk`, which is always overwritten. An
  // event_id that is not a string is replaced.
  void fill_defaults(Json& event) {
    if (!event.contains("event_id") || !event["event_id"].is_string()) event["event_id"] = new_event_id();
    if (!event.contains("timestamp")) event["timestamp"] = rfc3339(clock::system_now());
    if (!event.contains("platform")) event["platform"] = "native";
    if (!event.contains("level")) event["level"] = "error";
    if (!event.contains("release") && !options.release.empty()) event["release"] = options.release;
    if (!event.contains("environment") && !options.environment.empty()) event["environment"] = options.environment;
    event["sdk"] = {{"name", options.sdk_name}, {"version", options.sdk_version}};
  }

  // Returns nothing when the client is disabled, the sender is closed, before_send drops the
  // event, or the sender refuses it. The id is checked again after the hook because the hook may
  // remove or replace it.
  std::optional<std::string> capture(Json event, const Scope* local) {
    if (!enabled() || !event.is_object()) return std::nullopt;
    if (sender->closed()) return std::nullopt;
    apply_scope(event, local);
    fill_defaults(event);
    event = run_hook(options.before_send, std::move(event));
    if (!event.is_object()) return std::nullopt;
    if (!event.contains("event_id") || !event["event_id"].is_string()) event["event_id"] = new_event_id();
    std::string id = event["event_id"].get<std::string>();
    if (!sender->enqueue(Queued{std::move(event), std::nullopt})) return std::nullopt;
    return id;
  }

  // A disabled client has no sender and nothing to wait for, so it reports success.
  bool flush(std::chrono::milliseconds timeout) {
    if (!enabled()) return true;
    return sender->flush(timeout);
  }

  // ---- crash reports

  std::string crash_path(const std::string& id) const {
    // Requires crash_folder to be set; prepare_crash checks this before calling.
    return (*options.crash_folder / (std::string(crash::file_prefix) + id + std::string(crash::file_suffix))).string();
  }

  // Rebuilds the text the signal handler writes, from the current scope.
  void prepare_crash() {
    // Holding this lock for the whole rebuild means two scope changes cannot publish out of order.
    std::lock_guard prepare_lock(prepare_mutex);
    // Returns early before install_handlers has set `installed`. That is why install_handlers sets
    // the flag first and then calls this.
    if (!handlers.installed || !options.crash_folder || !enabled()) return;
    Json event = Json::object();
    event["level"] = "fatal";
    apply_scope(event, nullptr);
    fill_defaults(event);
    // The time is removed before the hook sees the event, because the text is prepared ahead of
    // any crash.
    event.erase("timestamp");
    event = run_hook(options.before_send, std::move(event));
    // If the hook drops the prepared event, nothing is published, and a crash then writes no file.
    if (!event.is_object()) {
      crash::publish(nullptr);
      return;
    }
    // Timestamp and exception are removed again because the hook may have added them.
    event.erase("timestamp");
    event.erase("exception");
    if (!event.contains("event_id") || !event["event_id"].is_string()) event["event_id"] = new_event_id();
    std::string id = event["event_id"].get<std::string>();
    // The envelope header uses the event's `sdk`, which fill_defaults set but the hook may have
    // changed.
    Json header = {{"event_id", id}, {"dsn", dsn->text}, {"sdk", event["sdk"]}};
    std::string body = dump_compact(event);
    body.pop_back();  // the closing brace: the handler adds the rest
    auto p = std::make_unique<crash::PreparedCrash>();
    p->path = crash_path(id);
    p->tmp_path = p->path + ".tmp";
    // The prefix is the header line, an item line with no length, and then the event body without
    // its final brace.
    p->prefix = dump_compact(header) + "\n" + R"({"type":"event","content_type":"application/json"})" + "\n" + body;
    crash::publish(std::move(p));
  }

  // The payload is only the third line of each file; header and item lines are read past. The
  // scope is not applied again because the payload already carried it when it was prepared; only
  // before_send runs. The file path travels with the event.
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
      std::getline(lines, payload);
      Json event = parse_or_discarded(payload);
      std::error_code ec;
      if (!event.is_object()) {
        std::filesystem::remove(path, ec);  // torn or foreign: nothing to send
        continue;
      }
      // Files whose payload fails to parse, or that the hook drops, are deleted so they are not
      // read again at the next start.
      event = run_hook(options.before_send, std::move(event));
      if (!event.is_object()) {
        std::filesystem::remove(path, ec);
        continue;
      }
      sender->enqueue(Queued{std::move(event), path});
    }
  }

  void install_handlers(const std::shared_ptr<Impl>& self);
  void uninstall_handlers();
};

namespace {

std::mutex g_terminate_mutex;
std::weak_ptr<Client::Impl> g_terminate_client;
std::atomic<bool> g_terminating{false};

// The exception is rethrown so its dynamic type can be caught. For a std::exception both the type
// and what() are reported. For anything else only the type from the runtime is reported, or
// "unknown exception".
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
    const std::type_info* t = abi::__cxa_current_exception_type();
    value["type"] = t ? demangle(t->name()) : std::string("unknown exception");
  }
  return value;
}

// Only the first call reports, through the exchange on g_terminating. A terminate reached again,
// for instance from inside capture or flush, goes straight to abort.
[[noreturn]] void on_terminate() {
  if (!g_terminating.exchange(true)) {
    std::shared_ptr<Client::Impl> impl;
    {
      std::lock_guard lock(g_terminate_mutex);
      impl = g_terminate_client.lock();
    }
    // The client is held through a weak pointer so that a destroyed client is simply skipped. Any
    // exception while reporting is swallowed so that abort still runs.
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
  crash::publish(nullptr);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

// The order matters. The client is registered for on_terminate, signal actions and the terminate
// handler are saved and replaced, and `installed` is set before prepare_crash, which otherwise
// returns early.
void Client::Impl::install_handlers(const std::shared_ptr<Impl>& self) {
  {
    std::lock_guard lock(g_terminate_mutex);
    g_terminate_client = self;
  }
  crash::install_handlers(handlers.previous_signals);
  handlers.previous_terminate = std::set_terminate(on_terminate);
  handlers.installed = true;
  prepare_crash();
}

// The flag is cleared and the crash text withdrawn under prepare_mutex. A prepare_crash running at
// the same time therefore either finishes before the withdrawal or sees the flag cleared, and it
// cannot publish again afterwards.
void Client::Impl::uninstall_handlers() {
  {
    std::lock_guard prepare_lock(prepare_mutex);
    if (!handlers.installed.exchange(false)) return;
    crash::publish(nullptr);
  }
  crash::restore_handlers(handlers.previous_signals);
  std::set_terminate(handlers.previous_terminate);
  std::lock_guard lock(g_terminate_mutex);
  g_terminate_client.reset();
}

// With an empty DSN the client is returned disabled, with no sender and no handlers. An HTTP
// client is made only when no test transport is given. A queue capacity of 0 is raised to 1.
Result<std::shared_ptr<Client>> Client::create(Options options) {
  auto impl = std::make_shared<Impl>();
  std::shared_ptr<HttpClient> http_client;
  if (!options.dsn.empty()) {
    auto dsn = parse_dsn(options.dsn);
    if (!dsn) return std::move(dsn).take_error();
    impl->dsn = std::move(dsn).value();
    if (!options.transport) {
      auto http = HttpClient::create(options.user_agent);
      if (!http) return std::move(http).take_error();
      http_client = std::move(http).value();
    }
  }
  if (options.queue_capacity == 0) options.queue_capacity = 1;
  impl->options = std::move(options);
  if (!impl->enabled()) return std::shared_ptr<Client>(new Client(impl));

  // The folder is created only when handlers will write into it. Failure is ignored here.
  if (impl->options.crash_folder && impl->options.install_crash_handlers) {
    std::error_code ec;
    std::filesystem::create_directories(*impl->options.crash_folder, ec);
  }
  Options& o = impl->options;
  // The sender must exist before queue_pending_crashes, which enqueues into it. Handlers are
  // installed last.
  impl->sender = Sender::start(SenderOptions{*impl->dsn, std::move(http_client), std::move(o.transport), o.sdk_name,
                                             o.sdk_version, o.queue_capacity, o.transfer_timeout});
  impl->queue_pending_crashes();
  if (impl->options.install_crash_handlers) impl->install_handlers(impl);
  return std::shared_ptr<Client>(new Client(impl));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing on destruction sends what is queued within the shutdown timeout.
Client::~Client() { close(); }

bool Client::enabled() const { return impl_->enabled(); }

// set_user, set_tag and add_breadcrumb all end with prepare_crash so that a later fatal signal
// writes the newest scope.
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

void Client::add_breadcrumb(Json breadcrumb) {
  if (!enabled() || !breadcrumb.is_object()) return;
  // The timestamp is set before the hook so that the hook sees it.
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
  Json event = {{"level", std::string(level_name(level))}, {"message", {{"formatted", std::string(message)}}}};
  if (!logger.empty()) event["logger"] = std::string(logger);
  return impl_->capture(std::move(event), local);
}

bool Client::flush(std::chrono::milliseconds timeout) { return impl_->flush(timeout); }

// begin_close returns false to a second caller, which makes close idempotent. Handlers are removed
// before the sender finishes, so after close begins no new crash text is published.
void Client::close() {
  Impl& s = *impl_;
  if (!s.enabled()) return;
  if (!s.sender->begin_close()) return;
  s.uninstall_handlers();
  s.sender->finish_close(s.options.shutdown_timeout);
}

// A directory that cannot be read ends the scan and gives what was found so far, which is empty if
// the folder is missing. Leftover ".tmp" files are deleted. The result is sorted by path.
std::vector<std::filesystem::path> Client::pending_crash_reports(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(crash::file_prefix)) continue;
    if (name.ends_with(std::string(crash::file_suffix) + ".tmp")) {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);  // a handler that did not finish
      continue;
    }
    if (name.ends_with(crash::file_suffix) && it->is_regular_file()) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace halvi::sentry
