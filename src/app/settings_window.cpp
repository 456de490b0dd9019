// The settings window's page and rule, and opening it on the main thread.
#include "settings_window.hpp"

#include "logging.hpp"
#include "main_thread.hpp"
#include "runtime.hpp"
#include "url.hpp"
#include "window_rules.hpp"

namespace halvi {

namespace {

using logging::ui_target;
using shell::NavigationDecision;

// Opening is moved to the main thread with on_main because create_window is main-thread only; the
// captured handle keeps the App alive until that job has run.
Task<> open_settings_task(AppHandle app) {
  auto open = [app] { open_settings_window(*app); };
  co_await on_main(*app->shell, std::move(open));
}

}  // namespace

// With an empty host list every network document for the top frame is refused before its request,
// and its address then reaches settings_navigation_filter.
shell::WindowSpec settings_window_spec() {
  shell::WindowSpec spec = app_page_window(settings_window_label, "settings.html", "Halvi settings",
                                           {.width = 760, .height = 780, .min_width = 560, .min_height = 500});
  spec.navigation_rule = [](const std::string& address) { return settings_navigation_filter(address); };
  // No network page at all: a script's navigation is refused before it is sent.
  spec.top_frame_hosts = shell::HttpsHosts{};
  return spec;
}

// Main thread only; an existing window is shown and focused instead of a second one being built
// with the same label.
void open_settings_window(App& app) {
  if (auto existing = app.shell->window(settings_window_label)) {
    (void)existing->show();
    (void)existing->set_focus();
    return;
  }
  auto built = app.shell->create_window(settings_window_spec());
  if (!built) logging::get(ui_target)->error("settings window: {}", logging::escaped(built.error()));
}

void spawn_open_settings_task(App& app) { app.runtime->spawn(open_settings_task(app.shared_from_this())); }

// Allows the app scheme, about: pages and any address whose host is app_host; an address that does
// not parse, and every other, is refused.
NavigationDecision settings_navigation_filter(const std::string& address) {
  auto parsed = url::parse(address);
  if (!parsed) return NavigationDecision::Refuse;
  if (parsed->scheme == shell::app_scheme || parsed->scheme == "about") return NavigationDecision::Allow;
  if (parsed->host && *parsed->host == shell::app_host) return NavigationDecision::Allow;
  return NavigationDecision::Refuse;
}

}  // namespace halvi
