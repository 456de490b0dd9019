// The status document of the POS's companion page: the connection, today's
// counters, the printers with their last outcomes, and the features.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "companion_state.hpp"
#include "json.hpp"
#include "result.hpp"
#include "runtime.hpp"
#include "sync.hpp"

namespace halvi {

struct App;
namespace shell {
class Webview;
}

namespace companion {

// RFC 3339 local date and time with the local offset ("+02:00", never "Z"),
// seconds always, a fraction only when not zero (3, 6 or 9 digits).
std::string rfc3339_local(clock::SystemTime when);

// One printer of the status document.
Json printer_entry(std::string_view name, std::string_view kind, bool is_default,
                   const std::optional<PrinterResult>& result);

// The status document for the POS's companion page; "not allowed" for a
// caller that is not a trusted page.
Task<Result<Json>> status(std::shared_ptr<App> app, std::shared_ptr<shell::Webview> caller);

}  // namespace companion
}  // namespace halvi
