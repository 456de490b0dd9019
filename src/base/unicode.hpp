// Unicode helpers: the White_Space property, trimming, lower-casing.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <string>
#include <string_view>

namespace halvi::unicode {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Decodes one UTF-8 character at `pos`; returns its length in bytes (at
// least 1). An invalid sequence decodes as U+FFFD of length 1.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out);

// Removes White_Space characters at both ends.
std::string_view trim(std::string_view text);
// Removes every White_Space character, wherever it stands.
std::string remove_white_space(std::string_view text);
// Full Unicode lower-case mapping, independent of the user's locale.
std::string to_lower(std::string_view text);
// Full Unicode upper-case mapping, independent of the user's locale
// ("\u00df" gives "SS", the dotless i gives "I").
std::string to_upper(std::string_view text);

}  // namespace halvi::unicode
