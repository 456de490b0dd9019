// The order popups: opening one on an https page, the rule of its
// navigations, and closing it.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <string>
#include <string_view>

#include "runtime.hpp"
#include "shell.hpp"
#include "state.hpp"

namespace halvi {

// Popup windows are labelled this prefix and a number; only they may close
// themselves.
inline constexpr std::string_view popup_label_prefix = "popup-";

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
