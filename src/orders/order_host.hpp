// What the order connection needs of the program around it: the parts of the
// application state it works on, and what an order message leads to (page
// events, notifications, popups, dialogs, reloads, the tray line), which the
// application carries out.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "companion_state.hpp"
#include "json.hpp"
#include "mqtt_slot.hpp"
#include "print_host.hpp"
#include "sync.hpp"

namespace halvi {

class Runtime;

namespace mqtt {

// The order connection's part of the application state.
struct OrderState {
  MqttSlot slot;
  // When a refused login last reloaded the main page.
  Locked<std::optional<clock::SteadyTime>> last_reload;
};

struct OrderParts {
  Runtime& runtime;
  OrderState& state;
  CompanionState& companion;
};

class OrderHost {
 public:
  virtual ~OrderHost() = default;
  virtual OrderParts order_parts() = 0;
  // Where the print jobs of order messages go.
  virtual print::PrintHandle print_host() = 0;
  virtual bool order_popups_enabled() = 0;

  virtual void emit_to_main(std::string_view channel, const Json& payload) = 0;
  virtual void notify(std::string title, std::string body) = 0;
  virtual void show_message_dialog(std::string_view kind, std::string_view title, std::string_view message,
                                   std::string_view detail) = 0;
  virtual void open_popup(const std::string& title, const std::string& address, bool always_on_top, double width,
                          double height) = 0;
  virtual void reload_main_page() = 0;
  // Ends the program and starts it again.
  virtual void restart() = 0;
  // The connection came up or went down: the tray line follows.
  virtual void connection_changed() = 0;
};

using OrderHandle = std::shared_ptr<OrderHost>;

}  // namespace mqtt
}  // namespace halvi
