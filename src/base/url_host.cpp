// The host parser: forbidden code points, IPv6 and IPv4 addresses read and
// serialised, domains to ASCII by UTS #46, and opaque hosts.
#include "url_host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "url_encoding.hpp"

namespace halvi::url {
namespace {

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

// Domains also reject C0 controls, '%' and DEL. This is checked on the ASCII result of
// domain_to_ascii.
constexpr bool is_forbidden_domain(char32_t c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Parses an IPv6 address (without its brackets) into its eight pieces.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  // compress holds the index of the piece right after "::". The pieces read after it are moved to
  // the end once the input is done.
  std::array<std::uint16_t, 8> address{};
  const Error invalid = fail("invalid IPv6 address");
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : eof; };
  // A leading colon is valid only as "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != eof) {
    // A ninth piece fails.
    if (piece == 8) return invalid;
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Up to four hex digits are read. A fifth is left unread and fails below as an unexpected code
    // point.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p, ++length;
    }
    // A '.' means the rest is an embedded IPv4 address. The digits just read are re-read as
    // decimal, and two pieces must remain (piece at most 6).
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
          // A number may not have a leading zero: a digit after a 0 fails. Each number may be at
          // most 255.
          if (!v4)
            v4 = number;
          else if (*v4 == 0)
            return invalid;
          else
            v4 = *v4 * 10 + number;
          if (*v4 > 255) return invalid;
          ++p;
        }
        // Two numbers fill one 16-bit piece, so "1.2" gives 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing ':' fails.
      if (at(p) == eof) return invalid;
    } else if (at(p) != eof) {
      return invalid;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Example "1::2": after reading, the address is [1,2,0,…], compress is 1 and piece is 2. One
  // swap moves the 2 to index 7, giving [1,0,0,0,0,0,0,2]. Without "::" exactly eight pieces are
  // needed.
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
  // best starts at 1 and must be exceeded, so a lone zero piece is not compressed and, among equal
  // runs, the first wins.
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
      // At the start, "::" is written. Elsewhere the previous piece already ended with ':', so one
      // more colon makes "::". So [1,0,0,0,0,0,0,2] gives "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[5];
    int n = 0;
    unsigned v = a[i];
    char tmp[4];
    // Lowercase hex without leading zeros, so 0x00ab gives "ab".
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

// There is always at least one part. "a." gives "a" and an empty part, and "" gives one empty
// part.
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

// "0x" or "0X" selects hex; another leading '0' with more digits selects octal; otherwise the
// number is decimal. "0x" alone gives 0, "010" gives 8, and "08" fails.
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
    // The clamp keeps value * radix far from uint64_t overflow. The clamped value still exceeds
    // the largest limit in parse_ipv4, which is 2^32.
    if (value > ipv4_saturated) value = ipv4_saturated;
  }
  return {value, true};
}

// One trailing dot is ignored. The last label counts as a number if it is all decimal digits or
// parses as an IPv4 number, such as "0x1f". So "example.123" must then be a valid IPv4 address.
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
  // A trailing dot is dropped before the part count is checked.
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
  // Opened once on first use. If ICU fails, the null handle is kept, and every later domain that
  // needs IDNA fails as unavailable.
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

// These error bits are tolerated. Any other bit ICU reports rejects the domain.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Pure ASCII with no label starting "xn--" only needs lower-casing. Anything else goes through
// ICU.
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
    // Keeps the buffer sizes below within the int32_t lengths ICU takes.
    if (in.size() > static_cast<std::size_t>(INT_MAX / 4)) return fail("invalid international domain name");
    // This is a first guess at the size. On overflow ICU returns the needed length, the buffer is
    // resized and the call runs once more. A second failure rejects the domain.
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
  // The empty check and the character check apply to both paths, so an ASCII host such as "a b" is
  // caught here.
  if (result.empty()) return fail("empty host");
  for (char c : result)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return fail("invalid domain character");
  return result;
}

// Only forbidden host code points fail. '%' stays, and non-ASCII and C0 controls are
// percent-encoded.
Result<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host(c)) return fail("invalid host character");
    append_encoded(out, c, EncodeSet::C0Control);
  }
  return out;
}

}  // namespace

Result<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::move(a).take_error();
    return serialize_ipv6(*a);
  }
  if (is_opaque) return parse_opaque_host(input);
  // Percent-decoded bytes are turned back into code points, with invalid sequences as U+FFFD,
  // before IDNA sees them.
  std::u32string domain = decode_utf8(percent_decode(to_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::move(ascii).take_error();
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace halvi::url
