// Decimal number text: the one reader of "an optional '+', then digits".
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace halvi::number {

// One or more digits 0-9 and nothing else (no sign, no white space), whose
// value is at most `max`; none otherwise. Leading zeros are allowed.
std::optional<std::uint64_t> parse_digits(std::string_view text,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// An optional single leading '+', then as `parse_digits`.
std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace halvi::number
