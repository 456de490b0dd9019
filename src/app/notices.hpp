// Reaching the user outside the POS page: desktop notifications, message
// dialogs, links opened with the system; none of these waits for the user.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <string>
#include <string_view>

#include "result.hpp"
#include "state.hpp"

namespace halvi {

// Shows a desktop notification; a failure is logged ("notification: {}") and
// not reported to the caller.
void notify(App& app, std::string title, std::string body);

// Shows a message dialog with one button and returns at once. `kind` "error"
// and "warning" choose those levels (exact, case-sensitive); any other kind
// is an information dialog. A detail that is not blank after trimming is
// added below the message after an empty line.
void show_message_dialog(App& app, std::string_view kind, std::string_view title, std::string_view message,
                         std::string_view detail);

// Opens a tel:, http:, https:, mailto: or whatsapp: address with the system.
// Fails with the URL parser's description, "unsupported link", or the
// opener's error text.
Status open_external(App& app, std::string_view address);

}  // namespace halvi
