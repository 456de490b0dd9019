// STAND-INS, removed when the real modules are merged: the URL parser and
// trust rule (url.hpp, bridge.hpp), the error-report client (telemetry.hpp),
// the bridge script and the order-connection snapshot. Only the names the
// shell code calls are here, with the smallest behaviour that keeps it honest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"
#include "shell.hpp"

namespace halvi {
struct App;
struct AppIdentity;
}  // namespace halvi

namespace halvi::url {
struct Url {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // lower case for the special schemes
  std::string href;                 // the text as given
};
Result<Url> parse(std::string_view text);
}  // namespace halvi::url

namespace halvi {
bool is_trusted_url(const url::Url& address);
bool is_trusted_url(std::string_view address);
// Shows a desktop notification; a failure is logged.
void notify(App& app, std::string title, std::string body);
// Opens the address with the system when its scheme is one of the five.
Status open_external(App& app, std::string_view address);
}  // namespace halvi

namespace halvi::bridge {
void reply_to_page(shell::Webview& view, std::string_view channel, const Json& payload);
std::string bridge_script(std::string_view version);
}  // namespace halvi::bridge

namespace halvi::telemetry {
Status init(const AppIdentity& identity);
void set_user(std::string_view id);
void set_tag(std::string_view key, std::string_view value);
void close();
}  // namespace halvi::telemetry

namespace halvi::mqtt {
struct MqttSnapshot {
  bool connected = false;
  std::vector<std::string> topics;
};
MqttSnapshot snapshot(App& app);
}  // namespace halvi::mqtt
