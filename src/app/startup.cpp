#include "startup.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bridge.hpp"
#include "capability.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "context.hpp"
#include "halvi/build_config.hpp"
#include "logging.hpp"
#include "login_item.hpp"
#include "machine.hpp"
#include "main_window.hpp"
#include "menus.hpp"
#include "report_setup.hpp"
#include "runtime.hpp"
#include "sigpipe.hpp"
#include "telemetry.hpp"
#include "url.hpp"

namespace halvi {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
// At the end: how long print records still being uploaded have.
constexpr std::chrono::milliseconds uploads_grace{1000};

struct ContextJob {
  std::optional<Result<AppContext>> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result.emplace(build_app_context(command_names(), embedded_asset_table()));
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it; on failure writes the message and gives the exit code.
Result<AppContext> build_context_on_thread(int& exit_code) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_bytes);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn the context thread: %s\n", std::strerror(rc));
    exit_code = 101;
    return fail("no context thread");
  }
  pthread_setname_np(thread, "halvi-context");
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    std::string why = job.result ? job.result->error() : "no result";
    std::fprintf(stderr, "the generated context failed during creation: %s\n", why.c_str());
    exit_code = 101;
    return fail(why);
  }
  return std::move(*job.result).value();
}

std::filesystem::path current_executable(const std::vector<std::string>& args) {
  if (!program_file().empty()) return program_file();
  std::error_code ec;
  return args.empty() ? std::filesystem::path() : std::filesystem::absolute(args.front(), ec);
}

}  // namespace

const std::filesystem::path& program_file() {
  // The link names the file the process was started from; once that file is
  // replaced it names the deleted one instead, so it is read only once.
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
  }();
  return path;
}

int run(shell::Host& host, std::vector<std::string> args) { return run(host, std::move(args), nullptr); }

int run(shell::Host& host, std::vector<std::string> args, std::function<void(App&)> on_ready) {
  // Before any thread of the program's own; main has done so already.
  ignore_sigpipe();
  // Error reporting first, so that everything after it is covered.
  auto identity = build_identity();
  if (identity) {
    if (auto st =
            telemetry::init(*identity, build::error_report_dsn, config::resolve_folders(build::bundle_identifier));
        !st) {
      std::fprintf(stderr, "error reporting: %s\n", st.error().c_str());
      return 101;
    }
  }

  auto app = std::make_shared<App>();
  app->args = args;
  app->executable = current_executable(args);
  app->folders = config::resolve_folders(build::bundle_identifier);

  // The shell's services; the backend starts them when it is built.
  host.add_single_instance(
      [app](std::vector<std::string> second_args, std::string cwd) { on_second_instance(*app, second_args, cwd); });
  host.add_file_log(shell::FileLogOptions{app->folders.logs, shell::log_file_bytes, shell::log_files});
  host.add_notifications();

  // How the shell reaches the core: page calls, set-up once it runs, window events.
  host.on_invoke([app](shell::Invocation call) { handle_invocation(*app, std::move(call)); });
  host.on_setup([app, on_ready](shell::Shell& shell) {
    auto st = setup(*app, shell);
    if (st && on_ready) on_ready(*app);
    return st;
  });
  host.on_window_event(
      [app](shell::Webview& window, shell::WindowEvent& event) { on_window_event(*app, window, event); });

  // The build-time context (identity, pages, capability table), built on a
  // thread with a stack of known size; a failure ends the program.
  int exit_code = 0;
  auto context = build_context_on_thread(exit_code);
  if (!context) return exit_code;
  app->context = std::move(context).value();

  // The shell, which needs the context's identity and pages.
  if (auto built = host.build(app->context); !built) {
    std::fprintf(stderr, "error while building Halvi: %s\n", built.error().c_str());
    return 101;
  }
  app->shell = &host.shell();

  // The event loop. The workers stop only after the windows are gone.
  Runtime runtime;
  app->runtime = &runtime;
  auto outcome = host.run([app](shell::RunEvent event) { on_run_event(*app, event); });
  // The windows and the program's children are gone; print records still on
  // their way get a second.
  runtime.stop(std::chrono::steady_clock::now() + uploads_grace);
  if (outcome.restart) {
    auto st = host.relaunch(app->executable, app->args);
    std::fprintf(stderr, "restart failed: %s\n", st ? "" : st.error().c_str());
    return 1;
  }
  return outcome.exit_code;
}

void on_run_event(App&, shell::RunEvent event) {
  if (event == shell::RunEvent::Exit) telemetry::close();
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

Status setup(App& app, shell::Shell& shell) {
  app.shell = &shell;
  // Settings (any failure gives the defaults, silently) and the machine id:
  // the error reports and the state below need both.
  Settings settings = config::load_settings(app.folders);
  std::string machine_id = machine::load_machine_id(app.folders.data);
  // Error reports from here on name this computer and its POS.
  telemetry::set_user(machine_id);
  telemetry::set_tag("pos", settings.pos);
  // The first line of each run in the log, with the version.
  logging::get(logging::lib)->info("Halvi desktop {} starting", app.context.identity.version_text);
  // One web-request client, with the program's user agent, for every request.
  auto client = HttpClient::create(app.context.identity.user_agent());
  if (!client) return std::move(client).take_error();
  // The state that commands and tasks share, from what was read above.
  auto state = std::make_shared<AppState>();
  *state->settings.lock() = settings;
  state->machine_id = machine_id;
  state->web_client = std::move(client).value();
  app.state = state;
  // The menu bar, and its handler, which holds the app only weakly.
  if (auto st = shell.set_app_menu(build_menu_bar()); !st) return st;
  std::weak_ptr<App> weak = app.weak_from_this();
  shell.set_menu_handler([weak](const std::string& id) {
    if (auto a = weak.lock()) on_menu_event(*a, id);
  });
  // The tray icon; the order connection shows its status there.
  auto tray = shell.create_tray(build_tray(app));
  if (!tray) return std::move(tray).take_error();
  *state->tray_status.lock() = std::move(tray).value();
  // The main window, shown unless started with the login item's hidden
  // argument.
  auto main = shell.create_window(main_window_spec(app));
  if (!main) return std::move(main).take_error();
  if (std::find(app.args.begin(), app.args.end(), config::hidden_argument) == app.args.end()) {
    (void)main.value()->maximize();
    (void)main.value()->show();
  }
  // The saved zoom, when it is not the default.
  double zoom = state->settings.lock()->zoom;
  if (std::fabs(zoom - 1.0) > 0.01) (void)main.value()->set_zoom(zoom);
  // The login item brought in line with the setting.
  sync_autostart(app);
  return ok();
}

void handle_invocation(App& app, shell::Invocation call) {
  // The capability table first: a refused call reaches no command code.
  auto page = url::parse(call.page_url);
  bool local = page && page->scheme == shell::app_scheme;
  std::optional<UrlParts> parts;
  if (page) parts = url_parts(*page);
  if (!authorize_command(app.context.capabilities, call.command, call.window_label, call.window_label, local, parts)) {
    call.respond(fail(refusal_message(call.command)));
    return;
  }
  if (dispatch_command(app, call)) return;
  call.respond(fail("unknown command `" + call.command + "`"));
}

}  // namespace halvi
