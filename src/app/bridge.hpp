// The bridge between the native side and the hosted POS page: the caller
// check, how replies and events reach a page, and the bridge script.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"
#include "shell.hpp"
#include "url.hpp"

namespace halvi {

struct App;

// Succeeds when the page shown in `view` is trusted now; otherwise fails
// with "not allowed".
Status require_trusted_caller(shell::Webview& view);

namespace bridge {

// ---------------------------------------------------------------------------
// Page emission

// A script that hands the channel and the payload to the bridge's own
// receiver, and only in a document of `origin`: the page itself checks its
// origin and that window.__hvEmit is the one the bridge script installed, so
// a document that is still running while the view already reports its
// successor's address, or a receiver the page defined itself, gets nothing.
// The payload travels as a JSON text read with JSON.parse, so every key
// ("__proto__" too) arrives as a key.
std::string emission_script(std::string_view origin, std::string_view channel, const Json& payload);
// The same for a channel and a payload already written as JavaScript string
// literals (js_string_literal; the payload of its compact JSON text).
std::string emission_script_of_literals(std::string_view origin, std::string_view channel_literal,
                                        std::string_view payload_literal);
// The receiver of emission_script as a function expression of (origin,
// channel, payload), for a script that calls it once per event.
std::string_view emission_receiver();

// Queues for the page shown in `view`: delivered at the main loop's next turn
// with what else is queued there, if that page is trusted at that moment and
// its document is still of that page's origin when it runs (see
// EmissionQueue). Every failure is silent: the caller cannot tell whether the
// page got the message.
void reply_to_page(shell::Webview& view, std::string_view channel, const Json& payload);
// Delivers to the page of the window "main", on the same terms.
void emit_to_main(App& app, std::string_view channel, const Json& payload);

// ---------------------------------------------------------------------------
// Bridge script

// A JavaScript string literal of `text`: its JSON string form with U+2028
// and U+2029 escaped as well.
std::string js_string_literal(std::string_view text);

// The initialisation script for the top frame of the main window and of every
// order popup: the embedded template (src/app/bridge_script.js) with the
// development switch off and `version` written as a JavaScript string literal.
std::string bridge_script(std::string_view version);

}  // namespace bridge
}  // namespace halvi
