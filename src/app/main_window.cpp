// The main window's page, navigation rules and sign-in hosts, its events and
// its reload.
#include "main_window.hpp"

#include <vector>

#include "bridge.hpp"
#include "config.hpp"
#include "halvi/build_config.hpp"
#include "notices.hpp"
#include "trust.hpp"
#include "url.hpp"
#include "window_guard.hpp"
#include "window_rules.hpp"

namespace halvi {

namespace {

using shell::NavigationDecision;

std::vector<std::string> sign_in_host_list() {
  std::vector<std::string> out;
  std::string_view hosts = build::sign_in_hosts;
  while (!hosts.empty()) {
    auto sep = hosts.find(';');
    if (!hosts.substr(0, sep).empty()) out.emplace_back(hosts.substr(0, sep));
    if (sep == std::string_view::npos) break;
    hosts.remove_prefix(sep + 1);
  }
  return out;
}

bool is_sign_in_host(std::string_view host) {
  for (const auto& h : sign_in_host_list())
    if (h == host) return true;
  return url::host_under_suffix(host, build::sign_in_host_suffix);
}

}  // namespace

shell::WindowSpec main_window_spec(App& app) {
  shell::WindowSpec spec = app_page_window(main_window_label, "index.html", "Halvi",
                                           {.width = 1280, .height = 800, .min_width = 900, .min_height = 600});
  spec.visible = false;
  spec.menu_bar = true;
  spec.init_script = bridge::bridge_script(app.context.identity.version_text);
  AppHandle handle = app.shared_from_this();
  spec.navigation_rule = [handle](const std::string& address) { return main_navigation_filter(*handle, address); };
  spec.new_window_rule = new_window_rule_of(app, spec.label);
  spec.top_frame_hosts = main_window_hosts();
  spec.may_ask_credentials = [](const std::string& origin) { return may_ask_credentials(origin); };
  spec.may_offer_download = [](const std::string& page) { return may_offer_download(page); };
  spec.on_page_load = [handle](shell::Webview& view, shell::PageLoad event) {
    on_main_page_load(*handle, view, event);
  };
  return spec;
}

void show_main_window(App& app) {
  auto main = app.shell->window(main_window_label);
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

bool main_navigation_allowed(std::string_view address, std::string_view from) {
  auto parsed = url::parse(address);
  if (!parsed) return false;
  // The program loads no such page; one that a frame, a drop or a redirect
  // asks for would take the POS's place.
  if (is_inert_scheme(parsed->scheme)) return false;
  if (is_app_page(*parsed)) return from.empty() || is_app_page_text(from);
  if (is_trusted_url(*parsed)) return true;
  return parsed->scheme == "https" && parsed->host && is_sign_in_host(*parsed->host);
}

NavigationDecision main_navigation_filter(App& app, const std::string& address) {
  auto main = app.shell->window(main_window_label);
  std::string from = main ? main->url().value_or("") : "";
  if (main_navigation_allowed(address, from)) return NavigationDecision::Allow;
  (void)open_external(app, address);
  return NavigationDecision::Refuse;
}

shell::HttpsHosts main_window_hosts() {
  shell::HttpsHosts hosts;
  hosts.exact.emplace_back(build::vendor_domain);
  hosts.suffixes.push_back("." + std::string(build::vendor_domain));
  for (auto& h : sign_in_host_list()) hosts.exact.push_back(std::move(h));
  // Only a suffix of whole labels, as the rule reads it.
  if (build::sign_in_host_suffix.starts_with('.')) hosts.suffixes.emplace_back(build::sign_in_host_suffix);
  return hosts;
}

void on_main_page_load(App& app, shell::Webview& view, shell::PageLoad event) {
  if (event != shell::PageLoad::Finished || !app.state) return;
  bridge::reply_to_page(view, "deviceOnline", Json(app.state->machine_id));
}

void on_window_event(App& app, shell::Webview& window, shell::WindowEvent& event) {
  if (window.label() != main_window_label || event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  if (!app.state) return;
  // The lock is held across the hide, the save and the notice, so two
  // close requests cannot both show it.
  auto settings = app.state->settings.lock();
  if (settings->keepInTray) {
    event.prevent_close = true;
    (void)window.hide();
    if (!settings->trayHintShown) {
      settings->trayHintShown = true;
      (void)config::save_settings(app.folders, *settings);
      notify(app, std::string(tray_hint_title), std::string(tray_hint_body));
    }
  } else {
    app.shell->exit(0);
  }
}

void reload_main_page(App& app) {
  // A reload by the shell, not a script in the page: it also brings back a
  // page whose process is gone.
  if (auto main = app.shell->window(main_window_label)) (void)main->reload();
}

}  // namespace halvi
