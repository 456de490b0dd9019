// Reaching the user outside the POS page (desktop notifications, message
// dialogs, links opened with the system; none of these waits for the user),
// and the windows, menus and tray: the main window and its rules, the menu
// bar and the tray menu with their one handler, the settings window and the
// order popups.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "runtime.hpp"
#include "shell.hpp"
#include "state.hpp"

namespace halvi {

// ---------------------------------------------------------------------------
// Notifications, dialogs and external links

// Shows a desktop notification; a failure is logged ("notification: {}") and
// not reported to the caller.
void notify(App& app, std::string title, std::string body);

// Shows a message dialog with one button and returns at once. `kind` "error"
// and "warning" choose those levels (exact, case-sensitive); any other kind
// is an information dialog. A detail that is not blank after trimming is
// added below the message after an empty line.
void show_message_dialog(App& app, std::string_view kind, std::string_view title, std::string_view message,
                         std::string_view detail);

// Opens a tel:, http:, https:, mailto: or whatsapp: address with the system.
// Fails with the URL parser's description, "unsupported link", or the
// opener's error text.
Status open_external(App& app, std::string_view address);

// ---------------------------------------------------------------------------
// Main window

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view tray_hint_title = "Halvi is still running";
inline constexpr std::string_view tray_hint_body =
    "Orders keep printing. Open Halvi from the tray icon, or quit it there.";

// The main window on the local start page, hidden at creation.
shell::WindowSpec main_window_spec(App& app);
// Unminimise, show and focus the main window; nothing when there is none.
void show_main_window(App& app);
// Whether the main window may go to `address` while it shows `from` (its
// current address; "" before it has one). Only the app-local origin is a
// local page, and only a local page may lead to another: the program loads
// the start page itself, and no network page can bring one back. Pages
// without an address of their own (about:, data:, blob:) are refused: the
// program never loads one there.
bool main_navigation_allowed(std::string_view address, std::string_view from);
// main_navigation_allowed from the main window's current address; a refused
// address is handed to the system opener.
shell::NavigationDecision main_navigation_filter(App& app, const std::string& address);
// The network pages the main window's top frame may show: https on these
// hosts. The shell refuses every other before a request goes out.
shell::HttpsHosts main_window_hosts();
// A new window asked for by the page `opener` (the top-level page of the
// asking window): the address goes to the system opener only when that page
// is trusted or a local page; no window is ever made.
shell::NavigationDecision deny_new_window(App& app, const std::string& address, std::string_view opener);
// After each finished load: "deviceOnline" with the machine id, to trusted pages only.
void on_main_page_load(App& app, shell::Webview& view, shell::PageLoad event);
// Closing "main" hides it to the tray (with a one-time notice) or quits.
void on_window_event(App& app, shell::Webview& window, shell::WindowEvent& event);

// ---------------------------------------------------------------------------
// Menu bar and tray

inline constexpr double zoom_step = 0.1;
inline constexpr double zoom_min = 0.5;
inline constexpr double zoom_max = 2.0;
inline constexpr std::string_view tray_connecting = "Orders: connecting…";
inline constexpr std::string_view tray_connected = "Orders: connected";
inline constexpr std::string_view tray_not_connected = "Orders: not connected";

// The ids of the menu bar's and the tray menu's items: what the shell hands
// back to on_menu_event.
namespace menu_id {
inline constexpr std::string_view settings = "settings";
inline constexpr std::string_view helpline = "helpline";
inline constexpr std::string_view support = "support";
inline constexpr std::string_view hide = "hide";
inline constexpr std::string_view quit = "quit";
inline constexpr std::string_view reload = "reload";
inline constexpr std::string_view zoom_reset = "zoom_reset";
inline constexpr std::string_view zoom_in = "zoom_in";
inline constexpr std::string_view zoom_out = "zoom_out";
inline constexpr std::string_view fullscreen = "fullscreen";
inline constexpr std::string_view devtools = "devtools";
inline constexpr std::string_view place_order = "place_order";
inline constexpr std::string_view current_order = "current_order";
inline constexpr std::string_view order_history = "order_history";
inline constexpr std::string_view show = "show";
inline constexpr std::string_view status = "status";  // the tray's status line, not an action
}  // namespace menu_id

std::vector<shell::MenuItem> build_menu_bar();
std::vector<shell::MenuItem> build_tray_menu();
shell::TraySpec build_tray(App& app);
// The one handler of the menu bar and the tray menu.
void on_menu_event(App& app, const std::string& id);
void on_tray_icon_event(App& app, const shell::TrayIconEvent& event);
// Sets the tray status line from the order connection; any thread. Never
// waits: while the slot is held, the line follows once it is free.
void set_tray_status(App& app);
// Reloads the main window's page; any thread.
void reload_main_page(App& app);
// Opens the window's developer tools, or closes them when they are open.
void toggle_devtools(shell::Webview& window);

// ---------------------------------------------------------------------------
// Settings window and popups

inline constexpr std::string_view settings_window_label = "settings";
// Popup windows are labelled this prefix and a number; only they may close
// themselves.
inline constexpr std::string_view popup_label_prefix = "popup-";

shell::WindowSpec settings_window_spec();
// Shows the settings window, or builds it; failures are logged. Runs in a task.
void open_settings_window(App& app);
void spawn_open_settings_task(App& app);
shell::NavigationDecision settings_navigation_filter(const std::string& address);

struct PopupRule {
  AppHandle app;
  std::string host;  // the popup's host text; "" when it has none
  std::string label;
};
shell::NavigationDecision popup_navigation_filter(const PopupRule& rule, const std::string& address);
// An order popup on an https page; failures are logged.
void open_popup(App& app, const std::string& title, const std::string& address, bool always_on_top, double width,
                double height);
void spawn_close_window_task(App& app, std::string label);
Task<> close_window_task(AppHandle app, std::string label);

}  // namespace halvi
