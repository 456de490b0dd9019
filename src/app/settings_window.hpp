// The settings window: its local page, its navigation rule, and opening it.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <string>
#include <string_view>

#include "shell.hpp"
#include "state.hpp"

namespace halvi {

inline constexpr std::string_view settings_window_label = "settings";

shell::WindowSpec settings_window_spec();
// Shows the settings window, or builds it; failures are logged. Runs in a task.
void open_settings_window(App& app);
void spawn_open_settings_task(App& app);
shell::NavigationDecision settings_navigation_filter(const std::string& address);

}  // namespace halvi
