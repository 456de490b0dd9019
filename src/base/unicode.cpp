/*
 * UTF-8 scanning, White_Space tests and case mapping. decode turns any malformed byte into U+FFFD
 * of length 1, so the scanning loops always advance and never split a valid sequence. to_lower and
 * to_upper map pure ASCII byte by byte and otherwise go through UTF-16 and ICU.
 */
#include "unicode.hpp"

#include <unicode/ustring.h>

#include <vector>

namespace halvi::unicode {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t decode(std::string_view s, std::size_t pos, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    out = 0xFFFD;
    return 1;
  }
  // A truncated sequence is replaced by its lead byte alone, so the next byte is read again as a
  // start.
  if (pos + len > s.size()) {
    out = 0xFFFD;
    return 1;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      out = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates are rejected; e.g. C0 80 builds 0, below
  // the minimum 0x80, so it gives U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out = 0xFFFD;
    return 1;
  }
  out = cp;
  return len;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    std::size_t n = decode(text, start, c);
    if (!is_white_space(c)) break;
    start += n;
  }
  // Starting at `start` makes an all-white text give an empty view; `end` only moves past
  // non-white characters.
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    char32_t c;
    std::size_t n = decode(text, pos, c);
    pos += n;
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(start, end - start);
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c;
    std::size_t n = decode(text, pos, c);
    // The original bytes are copied, so invalid sequences stay as they were rather than becoming
    // U+FFFD.
    if (!is_white_space(c)) out.append(text.substr(pos, n));
    pos += n;
  }
  return out;
}

namespace {

// Maps `text` through an ICU case function; the text itself when ICU fails.
using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseFn fn) {
  UErrorCode err = U_ZERO_ERROR;
  // Each UTF-8 byte yields at most one UTF-16 unit, so this size always suffices.
  std::vector<UChar> wide(text.size() + 1);
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(text);
  // Three units per source unit leave room for growing mappings such as U+00DF to "SS"; an
  // overflow is an ICU failure and returns the text unmapped.
  std::vector<UChar> mapped(static_cast<std::size_t>(wide_len) * 3 + 1);
  err = U_ZERO_ERROR;
  int32_t mapped_len = fn(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(), wide_len, "", &err);
  if (U_FAILURE(err)) return std::string(text);
  // One UTF-16 unit needs at most three UTF-8 bytes, so the result always fits.
  std::string out(static_cast<std::size_t>(mapped_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, mapped.data(), mapped_len, &err);
  if (U_FAILURE(err)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string to_lower(std::string_view text) {
  // Only A to Z change here; ICU is skipped.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return map_case(text, u_strToLower);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return map_case(text, u_strToUpper);
}

}  // namespace halvi::unicode
