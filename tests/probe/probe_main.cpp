// The program with a few test commands beside the real ones, for display
// tests: every page call whose name begins "probe_" is answered here, all
// others go to the program as usual.
//
//   probe_echo                 -> {command, args, window, url} of the call
//   probe_calls                -> how many probe calls arrived before this one
//   probe_messages_read        -> how many page-call bodies the shell has read, this one included
//   probe_open_popup {title, url, onTop, width, height} -> null, once open_popup returned (in a task)
//   probe_set_tray_status      -> null, after set_tray_status ran on a worker
//   probe_notify {title, body} -> null, after notify
//   probe_dialog {title, text}  -> null, once the shell took the dialog
//   probe_restart              -> null, then the program restarts
//   probe_scan_address         -> the address whose /24 the network scan tries, or null
//   probe_emit_main {channel, payload, navigate?} -> null, after the main window was
//                                 sent to `navigate` (when given) and the event emitted to it
//   probe_emit_later {channel, count, size, delayMs, gapMs} -> null at once; after the delay
//                                 a task emits `count` events {i, pad} (pad: `size` characters)
//                                 to the main window, `gapMs` apart, then writes
//                                 "probe: emitted <count>"
//
// With HALVI_PROBE_LOCAL_IPV4 set to a loopback address (127.x.x.x), the
// network scan takes that address for the computer's own, so a test scans
// the loopback /24 it names and never the machine's real network; any other value is
// refused and the program does not start.
//
// HALVI_PROBE_LOGGER_URL and HALVI_PROBE_ERROR_REPORT_DSN send the print
// records and the error reports to receivers of the test in place of the
// build's endpoints. Both must name a loopback address (127.x.x.x) as their
// host; any other value is refused and the program does not start.
//
// Started with "--automation", it lets WebDriver drive its windows.
//
// It also writes "probe: page finished <label> <address>" to standard
// output at every finished page load of a window (the start-up benchmark
// waits for the first).
#include <atomic>
#include <cstdio>

#include <cstdlib>
#include <optional>
#include <string>

#include "automation.hpp"
#include "bridge.hpp"
#include "gtk_shell.hpp"
#include "notices.hpp"
#include "popups.hpp"
#include "print.hpp"
#include "report_setup.hpp"
#include "runtime.hpp"
#include "sigpipe.hpp"
#include "startup.hpp"
#include "telemetry.hpp"
#include "tray_status.hpp"
#include "url.hpp"

namespace {

using namespace halvi;

std::atomic<int> probe_calls{0};
std::optional<asio::ip::address_v4> scan_address;
std::string error_report_dsn;

// The value of `name` when it is an address on a loopback host; none when
// unset; an error for anything else.
Result<std::optional<std::string>> loopback_address(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return std::optional<std::string>();
  auto parsed = url::parse(text);
  if (parsed && parsed->host) {
    std::error_code ec;
    auto host = asio::ip::make_address_v4(*parsed->host, ec);
    if (!ec && host.is_loopback()) return std::optional<std::string>(text);
  }
  return fail(std::string(name) + " must name a loopback address, not " + text);
}

// After the set-up: the error reports go to the test's receiver, with the
// user and the tag the set-up gave the build's client.
void use_test_error_reports(App& app) {
  if (error_report_dsn.empty()) return;
  if (auto st = telemetry::init(app.context.identity, error_report_dsn, app.folders); !st) {
    std::fprintf(stderr, "probe: error reports: %s\n", st.error().c_str());
    std::exit(2);
  }
  telemetry::set_user(app.state->machine_id);
  telemetry::set_tag("pos", app.state->settings.lock()->pos);
}

Task<> popup_task(AppHandle app, Json args, shell::Responder respond) {
  open_popup(*app, args.value("title", ""), args.value("url", ""), args.value("onTop", false),
             args.value("width", 400.0), args.value("height", 300.0));
  respond(Json(nullptr));
  co_return;
}

Task<> emit_later_task(AppHandle app, std::string channel, int count, std::size_t size, std::chrono::milliseconds delay,
                       std::chrono::milliseconds gap) {
  co_await sleep_for(delay);
  const std::string pad(size, 'x');
  for (int i = 0; i < count; ++i) {
    if (i > 0 && gap.count() > 0) co_await sleep_for(gap);
    bridge::emit_to_main(*app, channel, Json{{"i", i}, {"pad", pad}});
  }
  std::printf("probe: emitted %d\n", count);
  std::fflush(stdout);
}

Task<> tray_status_task(AppHandle app, shell::Responder respond) {
  set_tray_status(*app);
  respond(Json(nullptr));
  co_return;
}

// The running shell, with every window's page loads reported on stdout.
class ProbeShell final : public shell::Shell {
 public:
  explicit ProbeShell(shell::Shell& inner) : inner_(inner) {}
  std::shared_ptr<shell::Webview> window(std::string_view label) override { return inner_.window(label); }
  Result<std::shared_ptr<shell::Webview>> create_window(shell::WindowSpec spec) override {
    auto original = spec.on_page_load;
    spec.on_page_load = [original](shell::Webview& view, shell::PageLoad event) {
      if (event == shell::PageLoad::Finished) {
        std::printf("probe: page finished %s %s\n", view.label().c_str(), view.url().value_or("").c_str());
        std::fflush(stdout);
      }
      if (original) original(view, event);
    };
    return inner_.create_window(std::move(spec));
  }
  void exit(int code) override { inner_.exit(code); }
  void restart() override { inner_.restart(); }
  void post(std::function<void()> job) override { inner_.post(std::move(job)); }
  void notify(std::string title, std::string body, std::function<void(Status)> shown) override {
    inner_.notify(std::move(title), std::move(body), std::move(shown));
  }
  Status show_dialog(shell::DialogLevel level, std::string title, std::string text) override {
    return inner_.show_dialog(level, title, text);
  }
  Status open_url(std::string url) override { return inner_.open_url(url); }
  Status set_app_menu(std::vector<shell::MenuItem> menu) override { return inner_.set_app_menu(std::move(menu)); }
  void set_menu_handler(std::function<void(const std::string&)> handler) override {
    inner_.set_menu_handler(std::move(handler));
  }
  Result<std::shared_ptr<shell::TrayStatusItem>> create_tray(shell::TraySpec spec) override {
    return inner_.create_tray(std::move(spec));
  }

 private:
  shell::Shell& inner_;
};

class ProbeHost final : public shell::Host {
 public:
  ProbeHost(int argc, char** argv)
      : inner_(gtk::make_host(argc, argv, probe::host_options(argc, argv))), shell_(inner_->shell()) {}

  void ready(App& app) {
    app_ = app.shared_from_this();
    use_test_error_reports(app);
  }

  void add_single_instance(std::function<void(std::vector<std::string>, std::string)> f) override {
    inner_->add_single_instance(std::move(f));
  }
  void add_file_log(shell::FileLogOptions o) override { inner_->add_file_log(std::move(o)); }
  void add_notifications() override { inner_->add_notifications(); }
  void on_invoke(std::function<void(shell::Invocation)> handler) override {
    inner_->on_invoke([this, handler](shell::Invocation call) {
      if (call.command.rfind("probe_", 0) == 0)
        probe(std::move(call));
      else
        handler(std::move(call));
    });
  }
  void on_setup(std::function<Status(shell::Shell&)> hook) override {
    inner_->on_setup([this, hook](shell::Shell&) { return hook(shell_); });
  }
  void on_window_event(std::function<void(shell::Webview&, shell::WindowEvent&)> hook) override {
    inner_->on_window_event(std::move(hook));
  }
  Status build(const AppContext& context) override { return inner_->build(context); }
  shell::Shell& shell() override { return shell_; }
  Outcome run(std::function<void(shell::RunEvent)> on_event) override { return inner_->run(std::move(on_event)); }
  Status relaunch(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    return inner_->relaunch(program, args);
  }

 private:
  void probe(shell::Invocation call) {
    int before = probe_calls++;
    const Json args = call.args.is_object() ? call.args : Json::object();
    if (call.command == "probe_echo") {
      call.respond(
          Json{{"command", call.command}, {"args", call.args}, {"window", call.window_label}, {"url", call.page_url}});
    } else if (call.command == "probe_calls") {
      call.respond(Json(before));
    } else if (call.command == "probe_messages_read") {
      call.respond(Json(gtk::page_messages_read()));
    } else if (call.command == "probe_open_popup") {
      app_->runtime->spawn(popup_task(app_, args, std::move(call.respond)));
    } else if (call.command == "probe_set_tray_status") {
      app_->runtime->spawn(tray_status_task(app_, std::move(call.respond)));
    } else if (call.command == "probe_dialog") {
      call.respond(shell_.show_dialog(shell::DialogLevel::Warning, args.value("title", ""), args.value("text", ""))
                       ? Result<Json>(Json(nullptr))
                       : Result<Json>(fail("no dialog")));
    } else if (call.command == "probe_restart") {
      call.respond(Json(nullptr));
      shell_.restart();
    } else if (call.command == "probe_scan_address") {
      call.respond(scan_address ? Json(scan_address->to_string()) : Json(nullptr));
    } else if (call.command == "probe_emit_main") {
      if (auto main = app_->shell->window("main"); main && args.value("navigate", "") != "")
        (void)main->navigate(args.value("navigate", ""));
      bridge::emit_to_main(*app_, args.value("channel", ""), args.value("payload", Json()));
      call.respond(Json(nullptr));
    } else if (call.command == "probe_emit_burst") {
      // Events queued in one turn of the main loop; the window may then be
      // sent to another page before the turn that delivers them.
      const int count = args.value("count", 0);
      for (int i = 0; i < count; ++i) bridge::emit_to_main(*app_, args.value("channel", ""), Json{{"i", i}});
      if (auto main = app_->shell->window("main"); main && args.value("navigate", "") != "")
        (void)main->navigate(args.value("navigate", ""));
      call.respond(Json(nullptr));
    } else if (call.command == "probe_emit_later") {
      app_->runtime->spawn(emit_later_task(
          app_, args.value("channel", ""), args.value("count", 0), args.value("size", std::size_t{0}),
          std::chrono::milliseconds(args.value("delayMs", 0)), std::chrono::milliseconds(args.value("gapMs", 0))));
      call.respond(Json(nullptr));
    } else if (call.command == "probe_notify") {
      notify(*app_, args.value("title", ""), args.value("body", ""));
      call.respond(Json(nullptr));
    } else {
      call.respond(fail("unknown probe `" + call.command + "`"));
    }
  }

  std::unique_ptr<shell::Host> inner_;
  ProbeShell shell_;
  AppHandle app_;
};

}  // namespace

int main(int argc, char** argv) {
  halvi::ignore_sigpipe();
  (void)halvi::program_file();
  if (const char* text = std::getenv("HALVI_PROBE_LOCAL_IPV4"); text && *text) {
    std::error_code ec;
    auto address = asio::ip::make_address_v4(text, ec);
    if (ec || !address.is_loopback()) {
      std::fprintf(stderr, "probe: HALVI_PROBE_LOCAL_IPV4 must be a loopback address, not %s\n", text);
      return 2;
    }
    scan_address = address;
    print::set_local_address_source([address] { return std::optional<asio::ip::address_v4>(address); });
  }
  auto logger_url = loopback_address("HALVI_PROBE_LOGGER_URL");
  auto dsn = loopback_address("HALVI_PROBE_ERROR_REPORT_DSN");
  for (const auto* address : {&logger_url, &dsn})
    if (!*address) {
      std::fprintf(stderr, "probe: %s\n", address->error().c_str());
      return 2;
    }
  if (*logger_url) print::set_logger_url(**logger_url);
  if (*dsn) error_report_dsn = **dsn;
  ProbeHost host(argc, argv);
  return halvi::run(host, std::vector<std::string>(argv, argv + argc), [&host](App& app) { host.ready(app); });
}
