// TEMPORARY: see mqtt_stubs.hpp.
#include "mqtt_stubs.hpp"

#include "mqtt_slot.hpp"
#include "state.hpp"

namespace halvi {
void set_tray_status(App& app) {
  // The snapshot only try-locks the connection slot, so a slot busy with a connect shows as not
  // connected.
  bool connected = mqtt::snapshot(app.state->mqtt).connected;
  auto item = app.state->tray_status.copy();
  if (item) (void)item->set_text(connected ? "Orders: connected" : "Orders: not connected");
}
void reload_main_page(App& app) {
  // Does nothing when no window labelled "main" exists.
  if (auto w = app.shell->window("main")) (void)w->eval("location.reload()");
}
void open_popup(App& app, const std::string& title, const std::string& address, bool always_on_top, double width,
                double height) {
  shell::WindowSpec spec;
  // fetch_add gives each popup its own label, for example "popup-0" and then "popup-1", so two
  // popups never share one.
  spec.label = "popup-" + std::to_string(app.state->popup_seq.fetch_add(1));
  spec.url = address;
  spec.title = title;
  spec.always_on_top = always_on_top;
  spec.width = width;
  spec.height = height;
  (void)app.shell->create_window(std::move(spec));
}
}  // namespace halvi
