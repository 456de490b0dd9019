// JSON helpers. nlohmann::json keeps object keys in a std::map, so every
// object the program builds is written with keys in ascending byte order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace halvi {

using Json = nlohmann::json;

// Compact JSON; invalid UTF-8 in a text becomes U+FFFD instead of throwing.
std::string dump_compact(const Json& value);
// Pretty JSON with two-space indent, same replacement rule.
std::string dump_pretty(const Json& value);
// A JSON string literal for `text` (escaped as dump_compact does).
std::string json_quote(std::string_view text);

// Parses `text` as JSON; nullopt-like failure is a discarded value.
Json parse_or_discarded(std::string_view text);

// How the record readers describe a value in "invalid type" errors:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe_value(const Json& value);

}  // namespace halvi
