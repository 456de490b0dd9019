// The menus' items, what each item does, and the tray icon's clicks.
#include "menus.hpp"

#include <array>
#include <cmath>

#include "config.hpp"
#include "halvi/build_config.hpp"
#include "main_window.hpp"
#include "notices.hpp"
#include "settings_window.hpp"
#include "tray_status.hpp"
#include "trust.hpp"

namespace halvi {

namespace {

using shell::MenuItem;

// Each builder fills only the fields its kind uses and leaves the rest at MenuItem's defaults
// (enabled, empty id and children); an Action's id is what the shell hands back to on_menu_event,
// which looks it up in menu_actions.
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

// Applies `next` to the stored zoom and saves the settings while the settings lock is held, then
// sets the main window's zoom after the lock is released; a failed save is not reported, and with
// no main window the new level is only stored.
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
// Each step stays within the bounds: zooming out from 0.55 gives fmax(0.45, 0.5) = 0.5, and
// zooming in from 2.0 stays at 2.0.
double zoom_out(double z) { return std::fmax(z - zoom_step, zoom_min); }
// Ignores the current level.
double zoom_reset(double) { return 1.0; }

// Goes to `path` on the origin of the page the main window shows now, and only when trusted_origin
// accepts that address; with no main window, no address or an address it refuses, nothing happens
// and the window is not shown either.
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

}  // namespace

// Each Action id here has an entry in menu_actions; Standard items carry no id and get the
// platform's own labels, shortcuts and actions.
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

// The status line starts as tray_connecting and is disabled; create_tray turns this Kind::Status
// item into the status line it returns, and its id has no entry in menu_actions, so choosing it
// does nothing.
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
  // The callback holds a shared handle, so the App stays alive as long as the tray keeps the
  // callback; shared_from_this needs the App to be owned by a shared pointer.
  AppHandle handle = app.shared_from_this();
  spec.on_icon_event = [handle](const shell::TrayIconEvent& event) { on_tray_icon_event(*handle, event); };
  return spec;
}

namespace {

// close() goes through the window-event hook like the close button, so "Close window" hides or
// quits as on_window_event decides.
void close_main_window(App& app) {
  if (auto main = app.shell->window(main_window_label)) (void)main->close();
}
void quit_program(App& app) { app.shell->exit(0); }
// open_external checks the scheme; any failure is dropped.
void open_support(App& app) { (void)open_external(app, build::support_url); }
void open_helpline(App& app) { (void)open_external(app, build::help_url); }
void toggle_main_devtools(App& app) {
  if (auto main = app.shell->window(main_window_label)) toggle_devtools(*main);
}
// When the current state cannot be read, full screen is turned on.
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

// A plain function pointer lets menu_actions be a constexpr table; its 15 ids are distinct, and
// settings goes through a task because a window can only be built on the main thread.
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

// Linear search; the first entry with a matching id runs, and an unknown id is ignored without a
// log.
void on_menu_event(App& app, const std::string& id) {
  for (const auto& a : menu_actions) {
    if (a.id == id) {
      a.run(app);
      return;
    }
  }
}

// Only the release of a left click shows the window; double clicks, other buttons, presses and
// hover events do nothing.
void on_tray_icon_event(App& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::ButtonState::Up)
    show_main_window(app);
}

// When the state cannot be read, the tools are opened.
void toggle_devtools(shell::Webview& window) {
  auto open = window.is_devtools_open();
  if (open && *open)
    (void)window.close_devtools();
  else
    (void)window.open_devtools();
}

}  // namespace halvi
