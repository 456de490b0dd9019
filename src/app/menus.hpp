// The menu bar and the tray menu: their items and zoom steps, their one
// handler, the tray icon's clicks, and the developer tools' toggle.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <string>
#include <string_view>
#include <vector>

#include "shell.hpp"
#include "state.hpp"

namespace halvi {

inline constexpr double zoom_step = 0.1;
inline constexpr double zoom_min = 0.5;
inline constexpr double zoom_max = 2.0;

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
// Opens the window's developer tools, or closes them when they are open.
void toggle_devtools(shell::Webview& window);

}  // namespace halvi
