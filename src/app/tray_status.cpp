// The tray's status line, written in the order the connection's state was read.
#include "tray_status.hpp"

#include <memory>
#include <string>

#include "mqtt.hpp"
#include "runtime.hpp"

namespace halvi {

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

}  // namespace halvi
