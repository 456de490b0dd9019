// TEMPORARY stand-ins for the window, page-emission and error-report
// functions that are being built on other branches. Removed once they land.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json.hpp"
#include "shell.hpp"

namespace halvi {
struct App;
void set_tray_status(App& app);
void reload_main_page(App& app);
void open_popup(App& app, const std::string& title, const std::string& address, bool always_on_top, double width,
                double height);
void notify(App& app, std::string title, std::string body);
void show_message_dialog(App& app, std::string_view kind, std::string_view title, std::string_view message,
                         std::string_view detail);
namespace bridge {
void reply_to_page(shell::Webview& view, std::string_view channel, const Json& payload);
void emit_to_main(App& app, std::string_view channel, const Json& payload);
}  // namespace bridge
namespace telemetry {
void report(std::string_view kind, std::string_view message,
            std::optional<std::pair<std::string, std::string>> extra_tag = std::nullopt);
void add_breadcrumb(std::string_view category, std::string_view message);
}  // namespace telemetry
}  // namespace halvi
