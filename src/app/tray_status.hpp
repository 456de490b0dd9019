// The tray's status line: the order connection's state, as the tray shows it.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <string_view>

#include "state.hpp"

namespace halvi {

inline constexpr std::string_view tray_connecting = "Orders: connecting…";
inline constexpr std::string_view tray_connected = "Orders: connected";
inline constexpr std::string_view tray_not_connected = "Orders: not connected";

// Sets the tray status line from the order connection; any thread. Never
// waits: while the slot is held, the line follows once it is free.
void set_tray_status(App& app);

}  // namespace halvi
