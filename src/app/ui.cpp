#include "ui.hpp"

#include <array>
#include <cmath>

#include "bridge.hpp"
#include "halvi/build_config.hpp"
#include "logging.hpp"
#include "mqtt.hpp"
#include "state.hpp"
#include "trust.hpp"
#include "unicode.hpp"
#include "url.hpp"
#include "window_guard.hpp"

namespace halvi {

// ---------------------------------------------------------------------------
// Notifications, dialogs and external links

namespace {

using logging::ui_target;

// The schemes the system may be asked to open; anything else (file:,
// javascript:, custom handlers) stays inside the program.
constexpr std::array<std::string_view, 5> external_schemes = {"tel", "http", "https", "mailto", "whatsapp"};

}  // namespace

void notify(App& app, std::string title, std::string body) {
  Status shown = app.shell->notify(std::move(title), std::move(body));
  if (!shown) logging::get(ui_target)->warn("notification: {}", logging::escaped(shown.error()));
}

void show_message_dialog(App& app, std::string_view kind, std::string_view title, std::string_view message,
                         std::string_view detail) {
  shell::DialogLevel level = shell::DialogLevel::Info;
  if (kind == "error")
    level = shell::DialogLevel::Error;
  else if (kind == "warning")
    level = shell::DialogLevel::Warning;
  std::string text(message);
  if (std::string_view trimmed = unicode::trim(detail); !trimmed.empty()) {
    text += "\n\n";
    text += trimmed;
  }
  (void)app.shell->show_dialog(level, std::string(title), std::move(text));
}

Status open_external(App& app, std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return std::move(parsed).take_error();
  bool allowed = false;
  for (std::string_view scheme : external_schemes) allowed = allowed || parsed->scheme == scheme;
  if (!allowed) return fail("unsupported link");
  return app.shell->open_url(parsed->href());
}

// ---------------------------------------------------------------------------
// Windows, menus and the tray

namespace {

using shell::MenuItem;
using shell::NavigationDecision;

std::string app_page(std::string_view file) { return std::string(shell::app_origin) + "/" + std::string(file); }

// A window's page size and the least it may be made.
struct PageSize {
  double width;
  double height;
  double min_width;
  double min_height;
};

// A window on one of the local pages.
shell::WindowSpec app_page_window(std::string_view label, std::string_view file, std::string title, PageSize size) {
  shell::WindowSpec spec;
  spec.label = std::string(label);
  spec.url = app_page(file);
  spec.title = std::move(title);
  spec.width = size.width;
  spec.height = size.height;
  spec.min_width = size.min_width;
  spec.min_height = size.min_height;
  return spec;
}

bool is_inert_scheme(std::string_view scheme) { return scheme == "data" || scheme == "blob" || scheme == "about"; }

// The app-local origin: the scheme of the local pages together with their
// host. "http://localhost" is an ordinary network address.
bool is_app_page(const url::Url& address) {
  return address.scheme == shell::app_scheme && address.host && *address.host == shell::app_host;
}
bool is_app_page_text(std::string_view address) {
  auto parsed = url::parse(address);
  return parsed && is_app_page(*parsed);
}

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

// The window's own top-level page, as the asking page of a new window.
std::function<NavigationDecision(const std::string&)> new_window_rule_of(App& app, std::string label) {
  AppHandle handle = app.shared_from_this();
  return [handle, label = std::move(label)](const std::string& address) {
    auto window = handle->shell->window(label);
    std::string opener = window ? window->url().value_or("") : "";
    return deny_new_window(*handle, address, opener);
  };
}

MenuItem action(std::string_view id, std::string label) {
  MenuItem m;
  m.kind = MenuItem::Kind::Action;
  m.id = std::string(id);
  m.label = std::move(label);
  return m;
}
MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::Separator;
  return m;
}
MenuItem standard(shell::StandardItem which) {
  MenuItem m;
  m.kind = MenuItem::Kind::Standard;
  m.standard = which;
  return m;
}
MenuItem submenu(std::string label, std::vector<MenuItem> children) {
  MenuItem m;
  m.kind = MenuItem::Kind::Submenu;
  m.label = std::move(label);
  m.children = std::move(children);
  return m;
}

void zoom_to(App& app, double (*next)(double)) {
  double zoom;
  {
    auto settings = app.state->settings.lock();
    settings->zoom = next(settings->zoom);
    zoom = settings->zoom;
    (void)config::save_settings(app.folders, *settings);
  }
  if (auto main = app.shell->window(main_window_label)) (void)main->set_zoom(zoom);
}

// fmin/fmax: a stored zoom that is not a number loses to the bound.
double zoom_in(double z) { return std::fmin(z + zoom_step, zoom_max); }
double zoom_out(double z) { return std::fmax(z - zoom_step, zoom_min); }
double zoom_reset(double) { return 1.0; }

void open_order_page(App& app, std::string_view path) {
  auto main = app.shell->window(main_window_label);
  if (!main) return;
  auto address = main->url();
  auto origin = address ? trusted_origin(*address) : std::nullopt;
  if (!origin) return;
  // A load by the program, not a script in the page: it works also when the
  // page's process is gone.
  (void)main->navigate(*origin + std::string(path));
  show_main_window(app);
}

Task<> open_settings_task(AppHandle app) {
  open_settings_window(*app);
  co_return;
}

}  // namespace

// Main window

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

NavigationDecision deny_new_window(App& app, const std::string& address, std::string_view opener) {
  // Only the window's trusted page or a local page may hand an address to
  // the system; a foreign page or frame cannot launch the opener at will.
  if (is_trusted_url_text(opener) || is_app_page_text(opener)) (void)open_external(app, address);
  return NavigationDecision::Refuse;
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

// Menu bar and tray

std::vector<MenuItem> build_menu_bar() {
  using shell::StandardItem;
  namespace id = menu_id;
  // Linux desktops have no application menu: its About joins the one
  // "Halvi" menu, whose "Close window" and "Quit Halvi" stand for its Hide and
  // Quit (their shortcuts stay on).
  return {
      submenu("Halvi", {action(id::settings, "Settings…"), separator(), action(id::helpline, "Help guide"),
                        action(id::support, "Online support"), separator(), action(id::hide, "Close window"),
                        action(id::quit, "Quit Halvi"), separator(), standard(StandardItem::About)}),
      submenu("Edit",
              {standard(StandardItem::Undo), standard(StandardItem::Redo), separator(), standard(StandardItem::Cut),
               standard(StandardItem::Copy), standard(StandardItem::Paste), standard(StandardItem::SelectAll)}),
      submenu("View", {action(id::reload, "Reload"), separator(), action(id::zoom_reset, "Actual size"),
                       action(id::zoom_in, "Zoom in"), action(id::zoom_out, "Zoom out"), separator(),
                       action(id::fullscreen, "Full screen"), action(id::devtools, "Developer tools")}),
      submenu("Order", {action(id::place_order, "Place order"), action(id::current_order, "Current orders"),
                        action(id::order_history, "Order history")}),
  };
}

std::vector<MenuItem> build_tray_menu() {
  MenuItem status;
  status.kind = MenuItem::Kind::Status;
  status.id = std::string(menu_id::status);
  status.label = std::string(tray_connecting);
  status.enabled = false;
  return {action(menu_id::show, "Open Halvi"), status, separator(), action(menu_id::settings, "Settings…"),
          action(menu_id::quit, "Quit Halvi")};
}

shell::TraySpec build_tray(App& app) {
  shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Halvi";
  spec.menu = build_tray_menu();
  spec.icon_rgba = app.context.default_window_icon;
  AppHandle handle = app.shared_from_this();
  spec.on_icon_event = [handle](const shell::TrayIconEvent& event) { on_tray_icon_event(*handle, event); };
  return spec;
}

namespace {

void close_main_window(App& app) {
  if (auto main = app.shell->window(main_window_label)) (void)main->close();
}
void quit_program(App& app) { app.shell->exit(0); }
void open_support(App& app) { (void)open_external(app, build::support_url); }
void open_helpline(App& app) { (void)open_external(app, build::help_url); }
void toggle_main_devtools(App& app) {
  if (auto main = app.shell->window(main_window_label)) toggle_devtools(*main);
}
void toggle_main_fullscreen(App& app) {
  auto main = app.shell->window(main_window_label);
  if (!main) return;
  auto on = main->is_fullscreen();
  (void)main->set_fullscreen(on ? !*on : true);
}
void zoom_main_in(App& app) { zoom_to(app, zoom_in); }
void zoom_main_out(App& app) { zoom_to(app, zoom_out); }
void zoom_main_reset(App& app) { zoom_to(app, zoom_reset); }
void open_place_order(App& app) { open_order_page(app, "/entity/place-order"); }
void open_current_order(App& app) { open_order_page(app, "/entity/current-order"); }
void open_order_history(App& app) { open_order_page(app, "/entity/order-history"); }

struct MenuAction {
  std::string_view id;
  void (*run)(App&);
};

// What each menu item does; the tray's status line does nothing.
constexpr std::array<MenuAction, 15> menu_actions = {{
    {menu_id::show, show_main_window},
    {menu_id::hide, close_main_window},
    {menu_id::quit, quit_program},
    {menu_id::reload, reload_main_page},
    {menu_id::support, open_support},
    {menu_id::helpline, open_helpline},
    {menu_id::settings, spawn_open_settings_task},
    {menu_id::devtools, toggle_main_devtools},
    {menu_id::fullscreen, toggle_main_fullscreen},
    {menu_id::zoom_in, zoom_main_in},
    {menu_id::zoom_out, zoom_main_out},
    {menu_id::zoom_reset, zoom_main_reset},
    {menu_id::place_order, open_place_order},
    {menu_id::current_order, open_current_order},
    {menu_id::order_history, open_order_history},
}};

}  // namespace

void on_menu_event(App& app, const std::string& id) {
  for (const auto& a : menu_actions) {
    if (a.id == id) {
      a.run(app);
      return;
    }
  }
}

void on_tray_icon_event(App& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::ButtonState::Up)
    show_main_window(app);
}

namespace {

std::shared_ptr<shell::TrayStatusItem> tray_status_item(App& app) {
  auto guard = app.state->tray_status.lock();
  return *guard;
}

// Written while the slot is held, so that the texts reach the tray in the
// order in which the state was read.
void show_tray_status(shell::TrayStatusItem& item, MqttSlot::Guard& held) {
  bool connected = mqtt::snapshot(held).connected;
  (void)item.set_text(std::string(connected ? tray_connected : tray_not_connected));
}

Task<> recheck_tray_status(AppHandle app) {
  auto item = tray_status_item(*app);
  auto held = co_await app->state->orders.slot.lock();
  app->state->tray_recheck_pending = false;
  if (item) show_tray_status(*item, held);
}

}  // namespace

void set_tray_status(App& app) {
  auto item = tray_status_item(app);
  if (!item) return;
  auto held = app.state->orders.slot.try_lock();
  if (held) {
    show_tray_status(*item, *held);
    return;
  }
  // Whoever holds the slot (a page call, a connect) keeps the state from
  // view for now; the line is brought up to date as soon as it lets go.
  if (app.runtime == nullptr || app.state->tray_recheck_pending.exchange(true)) return;
  app.runtime->spawn(recheck_tray_status(app.shared_from_this()));
}

void reload_main_page(App& app) {
  // A reload by the shell, not a script in the page: it also brings back a
  // page whose process is gone.
  if (auto main = app.shell->window(main_window_label)) (void)main->reload();
}

void toggle_devtools(shell::Webview& window) {
  auto open = window.is_devtools_open();
  if (open && *open)
    (void)window.close_devtools();
  else
    (void)window.open_devtools();
}

// Settings window and popups

shell::WindowSpec settings_window_spec() {
  shell::WindowSpec spec = app_page_window(settings_window_label, "settings.html", "Halvi settings",
                                           {.width = 760, .height = 780, .min_width = 560, .min_height = 500});
  spec.navigation_rule = [](const std::string& address) { return settings_navigation_filter(address); };
  // No network page at all: a script's navigation is refused before it is sent.
  spec.top_frame_hosts = shell::HttpsHosts{};
  return spec;
}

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

NavigationDecision settings_navigation_filter(const std::string& address) {
  auto parsed = url::parse(address);
  if (!parsed) return NavigationDecision::Refuse;
  if (parsed->scheme == shell::app_scheme || parsed->scheme == "about") return NavigationDecision::Allow;
  if (parsed->host && *parsed->host == shell::app_host) return NavigationDecision::Allow;
  return NavigationDecision::Refuse;
}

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
  auto built = app.shell->create_window(std::move(spec));
  if (!built) logging::get(ui_target)->warn("popup: {}", logging::escaped(built.error()));
}

void spawn_close_window_task(App& app, std::string label) {
  app.runtime->spawn(close_window_task(app.shared_from_this(), std::move(label)));
}

Task<> close_window_task(AppHandle app, std::string label) {
  if (auto window = app->shell->window(label)) (void)window->close();
  co_return;
}

}  // namespace halvi
