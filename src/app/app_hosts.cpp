// The application as the host of printing and of the order connection: their
// parts of the state, and their outcomes carried out by the windows, the
// bridge and the tray.
#include "bridge.hpp"
#include "main_window.hpp"
#include "notices.hpp"
#include "popups.hpp"
#include "state.hpp"
#include "tray_status.hpp"

namespace halvi {

print::PrintParts App::print_parts() {
  return {*runtime,         state->print, state->companion, state->machine_id, context.identity.version_text,
          state->web_client};
}

mqtt::OrderParts App::order_parts() { return {*runtime, state->orders, state->companion}; }

print::PrintHandle App::print_host() { return shared_from_this(); }

bool App::order_popups_enabled() { return state->settings.lock()->orderPopups; }

void App::emit_to_main(std::string_view channel, const Json& payload) { bridge::emit_to_main(*this, channel, payload); }

void App::notify(std::string title, std::string body) { halvi::notify(*this, std::move(title), std::move(body)); }

void App::show_message_dialog(std::string_view kind, std::string_view title, std::string_view message,
                              std::string_view detail) {
  halvi::show_message_dialog(*this, kind, title, message, detail);
}

void App::open_popup(const std::string& title, const std::string& address, bool always_on_top, double width,
                     double height) {
  halvi::open_popup(*this, title, address, always_on_top, width, height);
}

void App::reload_main_page() { halvi::reload_main_page(*this); }

void App::restart() { shell->restart(); }

void App::connection_changed() { set_tray_status(*this); }

}  // namespace halvi
