// TEMPORARY: see mqtt_stubs.hpp.
#include "mqtt_stubs.hpp"

#include "mqtt_slot.hpp"
#include "state.hpp"

namespace halvi {
namespace {
bool trusted(const std::string& u) {
  const std::string p = "https://";
  if (u.rfind(p, 0) != 0) return false;
  auto host = u.substr(p.size(), u.find('/', p.size()) - p.size());
  return host == "halvi.example" || (host.size() > 14 && host.ends_with(".halvi.example"));
}
}  // namespace
void set_tray_status(App& app) {
  bool connected = mqtt::snapshot(app.state->mqtt).connected;
  auto item = app.state->tray_status.copy();
  if (item) (void)item->set_text(connected ? "Orders: connected" : "Orders: not connected");
}
void reload_main_page(App& app) {
  if (auto w = app.shell->window("main")) (void)w->eval("location.reload()");
}
void open_popup(App& app, const std::string& title, const std::string& address, bool always_on_top, double width,
                double height) {
  shell::WindowSpec spec;
  spec.label = "popup-" + std::to_string(app.state->popup_seq.fetch_add(1));
  spec.url = address;
  spec.title = title;
  spec.always_on_top = always_on_top;
  spec.width = width;
  spec.height = height;
  (void)app.shell->create_window(std::move(spec));
}
void notify(App& app, std::string title, std::string body) {
  (void)app.shell->notify(std::move(title), std::move(body));
}
void show_message_dialog(App& app, std::string_view kind, std::string_view title, std::string_view message,
                         std::string_view detail) {
  auto level = kind == "error" ? shell::DialogLevel::Error
                               : (kind == "warning" ? shell::DialogLevel::Warning : shell::DialogLevel::Info);
  std::string text(message);
  if (!detail.empty()) text += "\n\n" + std::string(detail);
  (void)app.shell->show_dialog(level, std::string(title), std::move(text));
}
namespace bridge {
void reply_to_page(shell::Webview& view, std::string_view channel, const Json& payload) {
  auto u = view.url();
  if (!u.ok() || !trusted(u.value())) return;
  (void)view.eval("window.__hvEmit&&window.__hvEmit(" + json_quote(channel) + "," + dump_compact(payload) + ")");
}
void emit_to_main(App& app, std::string_view channel, const Json& payload) {
  if (auto w = app.shell->window("main")) reply_to_page(*w, channel, payload);
}
}  // namespace bridge
namespace telemetry {
void report(std::string_view, std::string_view, std::optional<std::pair<std::string, std::string>>) {}
void add_breadcrumb(std::string_view, std::string_view) {}
}  // namespace telemetry
}  // namespace halvi
