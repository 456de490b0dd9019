// JSON helpers. nlohmann::json keeps object keys in a std::map, so every
// object the program builds is written with keys in ascending byte order.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <nlohmann/json.hpp>

#include <cstddef>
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

// Documents nested deeper than this many arrays and objects are not read:
// copying, comparing or writing a value recurses once per level, and a
// hostile document's depth would not fit on the stack.
inline constexpr std::size_t max_json_nesting = 128;

// Whether `text`, read as JSON, nests at most `limit` arrays and objects
// deep. One pass over the bytes that skips strings; exact for valid JSON.
bool json_nesting_within(std::string_view text, std::size_t limit = max_json_nesting);

// Parses `text` as JSON. A text that is not one JSON document, that nests
// deeper than max_json_nesting, that holds a NUL byte or that starts with a
// byte-order mark gives a discarded value. A \u escape of a lone UTF-16
// surrogate reads as U+FFFD, as browsers read such a text. Otherwise the
// value, types included, is the one nlohmann::json::parse gives, and
// `callback` sees its parse events.
Json parse_or_discarded(std::string_view text, const Json::parser_callback_t& callback = nullptr);

// Why parse_or_discarded gives a discarded value for `text`, in words for a
// person (the parser's own for a syntax error); empty when it reads.
std::string json_refusal(std::string_view text);

// How the record readers describe a value in "invalid type" errors:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe_value(const Json& value);

}  // namespace halvi
