// Order popups: their windows, their navigation rule and their closing.
#include "popups.hpp"

#include <cmath>
#include <cstdint>

#include "bridge.hpp"
#include "logging.hpp"
#include "main_window.hpp"
#include "notices.hpp"
#include "trust.hpp"
#include "url.hpp"
#include "window_guard.hpp"
#include "window_rules.hpp"

namespace halvi {

namespace {

using logging::ui_target;
using shell::NavigationDecision;

}  // namespace

NavigationDecision popup_navigation_filter(const PopupRule& rule, const std::string& address) {
  App& app = *rule.app;
  auto parsed = url::parse(address);
  if (parsed && parsed->host && *parsed->host == rule.host) return NavigationDecision::Allow;
  if (parsed && is_inert_scheme(parsed->scheme)) return NavigationDecision::Allow;
  if (!parsed || !is_trusted_url(*parsed)) {
    (void)open_external(app, parsed ? parsed->href() : address);
    return NavigationDecision::Refuse;
  }
  if (auto main = app.shell->window(main_window_label)) (void)main->navigate(parsed->href());
  show_main_window(app);
  spawn_close_window_task(app, rule.label);
  return NavigationDecision::Refuse;
}

void open_popup(App& app, const std::string& title, const std::string& address, bool always_on_top, double width,
                double height) {
  auto parsed = url::parse(address);
  if (!parsed) return;
  if (parsed->scheme != "https") {
    logging::get(ui_target)->warn("popup: ignored non-https url");
    return;
  }
  std::uint32_t number = app.state->popup_seq.fetch_add(1);
  std::string label = std::string(popup_label_prefix) + std::to_string(number);
  shell::WindowSpec spec;
  spec.label = label;
  spec.url = parsed->href();
  spec.title = title;
  // fmax/fmin also turn a size that is not a number into the lower bound.
  spec.width = std::fmin(std::fmax(width, 240.0), 1600.0);
  spec.height = std::fmin(std::fmax(height, 200.0), 1200.0);
  spec.always_on_top = always_on_top;
  spec.init_script = bridge::bridge_script(app.context.identity.version_text);
  PopupRule rule{app.shared_from_this(), parsed->host.value_or(""), label};
  spec.navigation_rule = [rule](const std::string& to) { return popup_navigation_filter(rule, to); };
  spec.new_window_rule = new_window_rule_of(app, label);
  // Its own host only: any other address reaches the rule before a request
  // goes out, so a trusted one is fetched once, by the main window.
  spec.top_frame_hosts = shell::HttpsHosts{{parsed->host.value_or("")}, {}};
  spec.may_ask_credentials = [](const std::string& origin) { return may_ask_credentials(origin); };
  // Built on the main thread; the order connection does not wait for it.
  app.shell->post([app = app.shared_from_this(), spec = std::move(spec)]() mutable {
    auto built = app->shell->create_window(std::move(spec));
    if (!built) logging::get(ui_target)->warn("popup: {}", logging::escaped(built.error()));
  });
}

void spawn_close_window_task(App& app, std::string label) {
  app.runtime->spawn(close_window_task(app.shared_from_this(), std::move(label)));
}

Task<> close_window_task(AppHandle app, std::string label) {
  if (auto window = app->shell->window(label)) (void)window->close();
  co_return;
}

}  // namespace halvi
