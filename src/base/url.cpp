#include "url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstddef>
#include <memory>

namespace halvi::url {
namespace {

// ---------------------------------------------------------------------------
// Code points and bytes

constexpr char32_t eof = 0xFFFFFFFF;  // beyond every code point
constexpr char32_t replacement = 0xFFFD;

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
  if (needed != 0) out.push_back(replacement);
  return out;
}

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

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// ---------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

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

using SetTable = std::array<bool, 256>;
constexpr SetTable make_table(EncodeSet set) {
  SetTable t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = in_set(static_cast<unsigned char>(i), set);
  return t;
}
constexpr std::array<SetTable, 8> set_tables = {make_table(EncodeSet::C0Control), make_table(EncodeSet::Fragment),
                                                make_table(EncodeSet::Query),     make_table(EncodeSet::SpecialQuery),
                                                make_table(EncodeSet::Path),      make_table(EncodeSet::Userinfo),
                                                make_table(EncodeSet::Component), make_table(EncodeSet::Form)};
constexpr const SetTable& table_of(EncodeSet set) { return set_tables[static_cast<std::size_t>(set)]; }

constexpr char upper_hex[] = "0123456789ABCDEF";

void append_encoded_byte(std::string& out, unsigned char b, const SetTable& table) {
  if (table[b]) {
    out.push_back('%');
    out.push_back(upper_hex[b >> 4]);
    out.push_back(upper_hex[b & 0x0F]);
  } else {
    out.push_back(static_cast<char>(b));
  }
}

// UTF-8 percent-encodes one code point.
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

// ---------------------------------------------------------------------------
// Hosts

constexpr bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain(char32_t c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Parses an IPv6 address (without its brackets) into its eight pieces.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  const Error invalid = fail("invalid IPv6 address");
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : eof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != eof) {
    if (piece == 8) return invalid;
    if (at(p) == ':') {
      if (compress) return invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return invalid;
      p -= length;
      if (piece > 6) return invalid;
      int numbers_seen = 0;
      while (at(p) != eof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return invalid;
        }
        if (!is_ascii_digit(at(p))) return invalid;
        while (is_ascii_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!v4)
            v4 = number;
          else if (*v4 == 0)
            return invalid;
          else
            v4 = *v4 * 10 + number;
          if (*v4 > 255) return invalid;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == eof) return invalid;
    } else if (at(p) != eof) {
      return invalid;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) best = j - i, compress = i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[5];
    int n = 0;
    unsigned v = a[i];
    char tmp[4];
    do {
      tmp[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    for (int k = 0; k < n; ++k) buf[k] = tmp[n - 1 - k];
    out.append(buf, static_cast<std::size_t>(n));
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Numbers beyond 2^32 only need to stay too large; they saturate here.
constexpr std::uint64_t ipv4_saturated = std::uint64_t{1} << 40;

struct Ipv4Number {
  std::uint64_t value;
  bool ok;
};

Ipv4Number parse_ipv4_number(std::string_view input) {
  if (input.empty()) return {0, false};
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return {0, true};
  std::uint64_t value = 0;
  for (char ch : input) {
    char32_t c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c))
      digit = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_ascii_digit(c))
      digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = c - '0';
    else
      return {0, false};
    value = value * radix + digit;
    if (value > ipv4_saturated) value = ipv4_saturated;
  }
  return {value, true};
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
  if (digits) return true;
  return parse_ipv4_number(last).ok;
}

Result<std::string> parse_ipv4(std::string_view input) {
  const Error invalid = fail("invalid IPv4 address");
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    Ipv4Number n = parse_ipv4_number(part);
    if (!n.ok) return invalid;
    numbers.push_back(n.value);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return invalid;
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// UTS #46 processing as the URL Standard asks for it: non-transitional,
// CheckBidi and CheckJoiners on; hyphen, STD3 and DNS-length rules off.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    if (U_FAILURE(status)) p = nullptr;
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(p, [](UIDNA* q) {
      if (q != nullptr) uidna_close(q);
    });
  }();
  return idna.get();
}

constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool needs_idna(std::u32string_view domain) {
  for (char32_t c : domain)
    if (c >= 0x80) return true;
  // An ASCII label that claims to be Punycode must be checked as such.
  for (std::size_t i = 0; i + 4 <= domain.size(); ++i) {
    if ((i == 0 || domain[i - 1] == '.') && ascii_lower(domain[i]) == 'x' && ascii_lower(domain[i + 1]) == 'n' &&
        domain[i + 2] == '-' && domain[i + 3] == '-')
      return true;
  }
  return false;
}

Result<std::string> domain_to_ascii(std::u32string_view domain) {
  std::string result;
  if (!needs_idna(domain)) {
    result.reserve(domain.size());
    for (char32_t c : domain) result.push_back(static_cast<char>(ascii_lower(c)));
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return fail("international domain names are not available");
    std::string in = to_utf8(domain);
    if (in.size() > static_cast<std::size_t>(INT_MAX / 4)) return fail("invalid international domain name");
    result.resize(in.size() * 2 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t n = uidna_nameToASCII_UTF8(idna, in.data(), static_cast<int32_t>(in.size()), result.data(),
                                         static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(n) + 1);
        continue;
      }
      if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0)
        return fail("invalid international domain name");
      result.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  if (result.empty()) return fail("empty host");
  for (char c : result)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return fail("invalid domain character");
  return result;
}

Result<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host(c)) return fail("invalid host character");
    append_encoded(out, c, EncodeSet::C0Control);
  }
  return out;
}

// The host parser; the result is the serialised host.
Result<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::move(a).take_error();
    return serialize_ipv6(*a);
  }
  if (is_opaque) return parse_opaque_host(input);
  std::u32string domain = decode_utf8(percent_decode(to_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::move(ascii).take_error();
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
}

// ---------------------------------------------------------------------------
// The basic URL parser

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

std::u32string prepare_input(std::string_view raw) {
  std::u32string all = decode_utf8(raw);
  std::size_t start = 0;
  std::size_t end = all.size();
  while (start < end && all[start] <= 0x20) ++start;
  while (end > start && all[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i)
    if (all[i] != 0x09 && all[i] != 0x0A && all[i] != 0x0D) out.push_back(all[i]);
  return out;
}

Result<Url> basic_parse(const std::u32string& input, const Url* base) {
  Url url;
  State state = State::SchemeStart;
  std::u32string buffer;  // scheme, userinfo, host and port text
  std::string segment;    // the path segment being built, already encoded
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;  // url.is_special(), kept up to date with the scheme
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) { return i < n ? input[i] : eof; };
  auto remaining_starts = [&](std::size_t p, char32_t c) { return at(p + 1) == c; };
  // What ends a host, a port or a path segment.
  auto ends_part = [&](char32_t c) { return c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\'); };
  auto start_fragment = [&] {
    url.fragment = std::string();
    state = State::Fragment;
  };
  // A '?' starts the query afresh and a '#' the fragment; false for anything else.
  auto starts_query_or_fragment = [&](char32_t c) {
    if (c == '?') {
      url.query = std::string();
      state = State::Query;
    } else if (c == '#') {
      start_fragment();
    } else {
      return false;
    }
    return true;
  };
  // A relative reference past the authority: the base's path and query
  // carry over unless a query or fragment starts here; anything else
  // starts a path against the base's, without its query (`new_path`
  // drops the base's path instead of its last segment). True when the
  // code point is to be read again in the path state.
  auto continues_base_path = [&](char32_t c, bool new_path) {
    url.path = base->path;
    url.query = base->query;
    if (starts_query_or_fragment(c) || c == eof) return false;
    url.query.reset();
    if (new_path)
      url.path.clear();
    else
      shorten_path(url);
    state = State::Path;
    return true;
  };
  // A special URL's "//" before its authority is skipped; without it the
  // parser goes on in `otherwise`, reading the code point again.
  auto skip_authority_slashes = [&](std::size_t& p, char32_t c, State otherwise) {
    if (c == '/' && remaining_starts(p, '/')) {
      state = State::SpecialAuthorityIgnoreSlashes;
      ++p;
    } else {
      state = otherwise;
      --p;
    }
  };

  // `p` runs one past the end to see the end-of-input code point; a
  // "decrease pointer" is a `--p` before the loop's increment.
  for (std::size_t p = 0; p <= n; ++p) {
    char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          special = url.is_special();
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = std::string();
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = static_cast<std::size_t>(-1);  // start over from the first code point
        }
        break;

      case State::NoScheme:
        if (base == nullptr || (base->has_opaque_path() && c != '#')) return fail("relative URL without a base");
        if (base->has_opaque_path() && c == '#') {
          url.scheme = base->scheme;
          special = url.is_special();
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          start_fragment();
        } else {
          state = base->scheme != "file" ? State::Relative : State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        skip_authority_slashes(p, c, State::Relative);
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        special = url.is_special();
        if (c == '/' || (special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          if (continues_base_path(c, false)) --p;
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        skip_authority_slashes(p, c, State::SpecialAuthorityIgnoreSlashes);
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, cp, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_part(c)) {
          if (at_sign_seen && buffer.empty()) return fail("missing host after the credentials");
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host: {
        // A port follows the host, or the host ends the authority.
        bool port_follows = c == ':' && !inside_brackets;
        if (port_follows || ends_part(c)) {
          if (buffer.empty() && (port_follows || special)) return fail("missing host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::move(host).take_error();
          url.host = std::move(host).value();
          buffer.clear();
          if (port_follows) {
            state = State::Port;
          } else {
            state = State::PathStart;
            --p;
          }
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      }

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (ends_part(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return fail("invalid port number");
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("invalid port number");
        }
        break;

      case State::File:
        url.scheme = "file";
        special = true;
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          if (continues_base_path(c, starts_with_windows_drive_letter(std::u32string_view(input).substr(p)))) --p;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (ends_part(c)) {  // a file URL is special: a backslash counts
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter is the start of the path, not a host.
            segment = to_utf8(buffer);
            buffer.clear();
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return std::move(host).take_error();
            url.host = *host == "localhost" ? std::string() : std::move(host).value();
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!starts_query_or_fragment(c) && c != eof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        if (ends_part(c)) {
          bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(segment)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(segment)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(std::string_view(segment)))
              segment[1] = ':';
            url.path.push_back(std::move(segment));
          }
          segment.clear();
          starts_query_or_fragment(c);
        } else {
          append_encoded(segment, c, EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (starts_query_or_fragment(c) || c == eof) break;
        if (c == ' ') {
          // A space just before the query or fragment would otherwise be
          // lost when those are removed.
          char32_t next = at(p + 1);
          *url.opaque_path += (next == '?' || next == '#') ? "%20" : " ";
        } else {
          append_encoded(*url.opaque_path, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          start_fragment();
        } else if (c != eof) {
          append_encoded(*url.query, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != eof) append_encoded(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
  }
  return url;
}

std::string serialize_path(const Url& url) {
  if (url.opaque_path) return *url.opaque_path;
  std::string out;
  for (const auto& s : url.path) {
    out.push_back('/');
    out += s;
  }
  return out;
}

}  // namespace

bool host_under_suffix(std::string_view host, std::string_view suffix) {
  if (suffix.size() < 2 || suffix[0] != '.' || suffix[1] == '.') return false;
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  return host[host.size() - suffix.size() - 1] != '.';
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = static_cast<unsigned char>(in[i]);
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

// ---------------------------------------------------------------------------
// Public interface

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += host_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "//" at the start of the path from reading back as a host.
    out += "/.";
  }
  out += serialize_path(*this);
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
  if (!host) return {};
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(std::string()); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const { return serialize_path(*this); }

std::string Url::search() const { return (query && !query->empty()) ? "?" + *query : std::string(); }

std::string Url::hash() const { return (fragment && !fragment->empty()) ? "#" + *fragment : std::string(); }

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (is_special() && scheme != "file") {
    std::string out = scheme + "://" + host.value_or(std::string());
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

Result<Url> parse(std::string_view input, const Url* base) { return basic_parse(prepare_input(input), base); }

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const SetTable& table = table_of(EncodeSet::Form);
  for (char ch : text) {
    if (ch == ' ')
      out.push_back('+');
    else
      append_encoded_byte(out, static_cast<unsigned char>(ch), table);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& ch : plus)
      if (ch == '+') ch = ' ';
    return to_utf8(decode_utf8(percent_decode(plus)));
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(start, amp - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      std::string_view name = item.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace halvi::url
