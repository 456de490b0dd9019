// The bridge between the native side and the hosted POS page: which pages
// are trusted with the program's powers, and how replies and events reach a
// page.
#pragma once

#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"
#include "shell.hpp"
#include "url.hpp"

namespace halvi {

struct App;

// ---------------------------------------------------------------------------
// Trusted origin

// The one rule for which addresses may use the program's powers: scheme
// "https" and a host that is the vendor's domain or one of its sub-domains.
// Only the parsed scheme and host are looked at. Callable from any thread.
bool is_trusted_url(const url::Url& address);
// Parses `address` with the URL parser and applies is_trusted_url; an
// address that does not parse is not trusted.
bool is_trusted_url_text(std::string_view address);

// Succeeds when the page shown in `view` is trusted now; otherwise fails
// with "not allowed".
Status require_trusted_caller(shell::Webview& view);

namespace bridge {

// ---------------------------------------------------------------------------
// Page emission

// "window.__hvEmit&&window.__hvEmit(<channel>,<payload>)" with the channel as
// a JSON string and the payload as compact JSON.
std::string emission_script(std::string_view channel, const Json& payload);

// Delivers to the page shown in `view`, if that page is trusted at this
// moment. Every failure is silent: the caller cannot tell whether the page
// got the message.
void reply_to_page(shell::Webview& view, std::string_view channel, const Json& payload);
// Delivers to the page of the window "main", on the same terms.
void emit_to_main(App& app, std::string_view channel, const Json& payload);

// ---------------------------------------------------------------------------
// Bridge script

// The initialisation script for the top frame of the main window and of every
// order popup: the embedded template (src/bridge_script.js) with the
// development switch off and `version` written as a JavaScript string literal.
std::string bridge_script(std::string_view version);

}  // namespace bridge
}  // namespace halvi
