// The code points and bytes of URL text: ASCII classes, UTF-8 read the
// WHATWG way and written back, and percent-encoding. A private header of the
// URL parser and its host parser (url.cpp and url_host.cpp).
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <array>
#include <string>
#include <string_view>

namespace halvi::url {

// ---------------------------------------------------------------------------
// Code points and bytes

constexpr char32_t eof = 0xFFFFFFFF;  // beyond every code point

constexpr bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
constexpr int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// The WHATWG UTF-8 decoder: each maximal ill-formed subpart becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
std::string to_utf8(std::u32string_view text);

// ---------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

using SetTable = std::array<bool, 256>;
const SetTable& table_of(EncodeSet set);
void append_encoded_byte(std::string& out, unsigned char b, const SetTable& table);
// UTF-8 percent-encodes one code point.
void append_encoded(std::string& out, char32_t c, EncodeSet set);

// As url.hpp has it for everyone; declared here as well, so that the host
// parser reads its hosts without the URL parser's header.
std::string percent_decode(std::string_view text);

}  // namespace halvi::url
