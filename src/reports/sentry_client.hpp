// The error-report client: the process-wide scope and breadcrumbs, events
// completed and passed through the hooks before they are queued, and crash
// reports (uncaught exceptions sent at once, fatal signals written to a file
// from the signal handler and sent at the next start).
#pragma once
#ifndef HALVI_LAYER_REPORTS
#error "reports/ headers are for the reports layer and those above it, included by name"
#endif

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"
#include "json.hpp"
#include "result.hpp"
#include "sentry_envelope.hpp"

namespace halvi::sentry {

// Tags and user that go on events; the client keeps one process-wide, and a
// capture may add one of its own for that event only.
struct Scope {
  std::map<std::string, std::string> tags;
  Json user;  // null = none
};

using EventHook = std::function<Json(Json)>;  // return null to drop

struct Options {
  std::string dsn;  // empty: a disabled client
  std::string release;
  std::string environment = "production";
  EventHook before_send;
  EventHook before_breadcrumb;
  std::string user_agent = "halvi-sentry";
  std::string sdk_name = "halvi.native";
  std::string sdk_version = "0";
  std::size_t max_breadcrumbs = 100;
  std::size_t queue_capacity = 64;
  std::chrono::milliseconds shutdown_timeout{2000};
  std::chrono::milliseconds transfer_timeout{15000};
  // Crash handling: the folder that holds crash reports of fatal signals
  // (written by the handler, sent by the next client and then removed);
  // with `install_crash_handlers` the client also takes over
  // std::terminate. Only one client in the process should do so.
  std::optional<std::filesystem::path> crash_folder;
  bool install_crash_handlers = false;
  // Tests: replaces the HTTP transport. Gets the envelope text; returns the
  // response the server would have given.
  std::function<HttpResponse(const std::string& envelope)> transport;
};

class Client {
 public:
  // An empty DSN gives a disabled client; an invalid one is an error.
  static Result<std::shared_ptr<Client>> create(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool enabled() const;

  void set_user(Json user);
  void set_tag(std::string key, std::string value);
  // Passes `breadcrumb` through before_breadcrumb and keeps the last
  // max_breadcrumbs (oldest first). A missing timestamp is set to now.
  void add_breadcrumb(Json breadcrumb);

  // Completes `event` (id, time, platform, release, environment, scope,
  // breadcrumbs), runs before_send and queues it. Returns the event id when
  // queued; never waits on the network. `local` adds tags (and a user) for
  // this event only.
  std::optional<std::string> capture_event(Json event, const Scope* local = nullptr);
  std::optional<std::string> capture_message(std::string_view message, Level level, const Scope* local = nullptr,
                                             std::string_view logger = {});

  // Waits until the queue is empty and nothing is in flight, or `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Sends what is queued within the shutdown timeout, then stops the sender;
  // later captures are dropped.
  void close();

  // The crash-report files of the folder (the next start sends these).
  static std::vector<std::filesystem::path> pending_crash_reports(const std::filesystem::path& folder);

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvi::sentry
