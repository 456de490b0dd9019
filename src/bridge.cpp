#include "bridge.hpp"

#include "halvi/build_config.hpp"
#include "state.hpp"

namespace halvi {

// ---------------------------------------------------------------------------
// Trusted origin

bool is_trusted_url(const url::Url& address) {
  if (address.scheme != "https" || !address.host) return false;
  const std::string& host = *address.host;
  constexpr std::string_view domain = build::vendor_domain;
  if (host == domain) return true;
  // A sub-domain: the domain with a dot before it. "evilhalvi.example" and
  // "halvi.example." are other hosts.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_trusted_url_text(std::string_view address) {
  auto parsed = url::parse(address);
  return parsed && is_trusted_url(*parsed);
}

Status require_trusted_caller(shell::Webview& view) {
  auto address = view.url();
  if (!address || !is_trusted_url_text(*address)) return fail("not allowed");
  return ok();
}

namespace bridge {

// ---------------------------------------------------------------------------
// Page emission

std::string emission_script(std::string_view channel, const Json& payload) {
  // json_quote and dump_compact escape '"', '\\' and the control characters
  // (\b \t \n \f \r, else \u00xx) and write everything else as UTF-8.
  std::string script = "window.__hvEmit&&window.__hvEmit(";
  script += json_quote(channel);
  script += ',';
  script += dump_compact(payload);
  script += ')';
  return script;
}

void reply_to_page(shell::Webview& view, std::string_view channel, const Json& payload) {
  if (require_trusted_caller(view).ok()) (void)view.eval(emission_script(channel, payload));
}

void emit_to_main(App& app, std::string_view channel, const Json& payload) {
  if (app.shell == nullptr) return;
  if (auto main = app.shell->window("main")) reply_to_page(*main, channel, payload);
}

}  // namespace bridge
}  // namespace halvi
