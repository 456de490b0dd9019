// The main window: its page, its navigation rules, the network pages it may
// show, what it does after a load and when it is closed, and its reload.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <string>
#include <string_view>

#include "shell.hpp"
#include "state.hpp"

namespace halvi {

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
// After each finished load: "deviceOnline" with the machine id, to trusted pages only.
void on_main_page_load(App& app, shell::Webview& view, shell::PageLoad event);
// Closing "main" hides it to the tray (with a one-time notice) or quits.
void on_window_event(App& app, shell::Webview& window, shell::WindowEvent& event);
// Reloads the main window's page; any thread.
void reload_main_page(App& app);

}  // namespace halvi
