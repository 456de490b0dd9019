// The fields every event carries (level, id, time) and the envelope one
// event travels in.
#pragma once
#ifndef HALVI_LAYER_REPORTS
#error "reports/ headers are for the reports layer and those above it, included by name"
#endif

#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "json.hpp"
#include "sentry_dsn.hpp"

namespace halvi::sentry {

enum class Level { debug, info, warning, error, fatal };
std::string_view level_name(Level level);

// 32 lower-case hexadecimal digits of a random (version 4) UUID.
std::string new_event_id();
// RFC 3339 in UTC with microseconds: "2024-01-02T03:04:05.678000Z".
std::string rfc3339(clock::SystemTime t);

// Builds the envelope text for one event.
std::string make_envelope(const Json& event, const Dsn& dsn, std::string_view sdk_name, std::string_view sdk_version,
                          std::optional<clock::SystemTime> sent_at);

}  // namespace halvi::sentry
