// The code points and bytes of URL text: the WHATWG UTF-8 decoder, UTF-8
// written back, the percent-encode sets and percent-decoding.
#include "url_encoding.hpp"

#include <cstddef>

namespace halvi::url {
namespace {

constexpr char32_t replacement = 0xFFFD;

// Writes one to four bytes chosen by range. Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Bytes outside printable ASCII, including 0x7F and every UTF-8 byte, are in every set. Each set
// of Query, Path, Userinfo, Component and Form contains the one before. SpecialQuery adds only the
// apostrophe to Query, and Fragment stands apart. The ranges cover '[' to '^', '$' to '&' and '\''
// to ')'.
constexpr bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  if (set == EncodeSet::C0Control) return false;
  if (set == EncodeSet::Fragment) return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
  bool q = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  if (set == EncodeSet::Query) return q;
  if (set == EncodeSet::SpecialQuery) return q || b == '\'';
  bool p = q || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
  if (set == EncodeSet::Path) return p;
  bool u = p || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|';
  if (set == EncodeSet::Userinfo) return u;
  bool c = u || (b >= '$' && b <= '&') || b == '+' || b == ',';
  if (set == EncodeSet::Component) return c;
  return c || b == '!' || (b >= '\'' && b <= ')') || b == '~';
}

constexpr SetTable make_table(EncodeSet set) {
  SetTable t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = in_set(static_cast<unsigned char>(i), set);
  return t;
}
// table_of indexes this array by the enumerator's value, so the order here must match EncodeSet's.
constexpr std::array<SetTable, 8> set_tables = {make_table(EncodeSet::C0Control), make_table(EncodeSet::Fragment),
                                                make_table(EncodeSet::Query),     make_table(EncodeSet::SpecialQuery),
                                                make_table(EncodeSet::Path),      make_table(EncodeSet::Userinfo),
                                                make_table(EncodeSet::Component), make_table(EncodeSet::Form)};

constexpr char upper_hex[] = "0123456789ABCDEF";

}  // namespace

// The bounds lower and upper apply only to the first continuation byte. After E0 it must be A0–BF,
// after ED 80–9F, after F0 90–BF and after F4 80–8F. C0, C1, F5–FF and stray continuation bytes
// give U+FFFD at once. Example: E2 82 41 gives U+FFFD, then 'A'.
std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1, cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2, cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3, cp = b & 0x07;
      } else {
        out.push_back(replacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte starts over; it is not consumed here.
      cp = 0, needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
      out.push_back(replacement);
      continue;
    }
    ++i;
    lower = 0x80, upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.push_back(cp);
      cp = 0, needed = 0, seen = 0;
    }
  }
  // A sequence cut off by the end of input becomes one U+FFFD.
  if (needed != 0) out.push_back(replacement);
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

const SetTable& table_of(EncodeSet set) { return set_tables[static_cast<std::size_t>(set)]; }

// Writes "%XX" with uppercase hex digits, so a space in a set becomes "%20".
void append_encoded_byte(std::string& out, unsigned char b, const SetTable& table) {
  if (table[b]) {
    out.push_back('%');
    out.push_back(upper_hex[b >> 4]);
    out.push_back(upper_hex[b & 0x0F]);
  } else {
    out.push_back(static_cast<char>(b));
  }
}

// Non-ASCII is split into its UTF-8 bytes, and every set encodes each of them. So "é" becomes
// "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  const SetTable& table = table_of(set);
  if (c < 0x80) {
    append_encoded_byte(out, static_cast<unsigned char>(c), table);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (char b : bytes) append_encoded_byte(out, static_cast<unsigned char>(b), table);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = static_cast<unsigned char>(in[i]);
    // i + 2 < size makes sure both digits exist, in either case. "%41" gives "A", while "%4" at
    // the end or "%zz" is copied as it is.
    if (c == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace halvi::url
