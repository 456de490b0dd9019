// STAND-INS, removed when the real modules are merged (see pending.hpp).
#include "pending.hpp"

#include "halvi/build_config.hpp"
#include "logging.hpp"
#include "state.hpp"

namespace halvi::url {

Result<Url> parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("relative URL without a base");
  Url u;
  u.href = std::string(text);
  for (char c : text.substr(0, colon)) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return fail("relative URL without a base");
    u.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (auth.empty() || auth.front() != '[')
      if (auto port = auth.rfind(':'); port != std::string_view::npos) auth = auth.substr(0, port);
    std::string host(auth);
    bool special = u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss" ||
                   u.scheme == "ftp" || u.scheme == "file";
    if (special)
      for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host.empty() && special && u.scheme != "file") return fail("empty host");
    if (!host.empty()) u.host = std::move(host);
  }
  return u;
}

}  // namespace halvi::url

namespace halvi {

bool is_trusted_url(const url::Url& u) {
  if (u.scheme != "https" || !u.host) return false;
  const std::string& h = *u.host;
  std::string_view d = build::vendor_domain;
  if (h == d) return true;
  return h.size() > d.size() + 1 && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
         h[h.size() - d.size() - 1] == '.';
}

bool is_trusted_url(std::string_view address) {
  auto u = url::parse(address);
  return u && is_trusted_url(*u);
}

void notify(App& app, std::string title, std::string body) {
  auto st = app.shell->notify(std::move(title), std::move(body));
  if (!st) logging::get("halvi_desktop_lib::ui")->warn("notification: {}", st.error());
}

Status open_external(App& app, std::string_view address) {
  auto u = url::parse(address);
  if (!u) return std::move(u).take_error();
  const std::string& s = u->scheme;
  if (s != "tel" && s != "http" && s != "https" && s != "mailto" && s != "whatsapp") return fail("unsupported link");
  return app.shell->open_url(u->href);
}

}  // namespace halvi

namespace halvi::bridge {

void reply_to_page(shell::Webview& view, std::string_view channel, const Json& payload) {
  auto address = view.url();
  if (!address || !is_trusted_url(*address)) return;
  (void)view.eval("window.__hvEmit&&window.__hvEmit(" + json_quote(channel) + "," + dump_compact(payload) + ")");
}

std::string bridge_script(std::string_view version) { return "/* bridge " + std::string(version) + " */"; }

}  // namespace halvi::bridge

namespace halvi::telemetry {
Status init(const AppIdentity&) { return ok(); }
void set_user(std::string_view) {}
void set_tag(std::string_view, std::string_view) {}
void close() {}
}  // namespace halvi::telemetry

namespace halvi::mqtt {
MqttSnapshot snapshot(App&) { return {}; }
}  // namespace halvi::mqtt
