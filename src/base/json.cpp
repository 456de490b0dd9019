// JSON helpers: writing, and reading outside text with nlohmann::json's
// parser behind the refusals one JSON document calls for.
#include "json.hpp"

#include <charconv>
#include <optional>

namespace halvi {

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string json_quote(std::string_view text) { return dump_compact(Json(std::string(text))); }

bool json_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \u escape at `at` (the backslash), or -1 when there
// is none.
long escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// `text`, or `mended` holding it with each \u escape of a lone UTF-16
// surrogate written as \uFFFD (the same length) when it holds one. A page
// string cut inside a surrogate pair is written so by JSON.stringify, and a
// browser's TextEncoder reads it as U+FFFD; nlohmann refuses the whole
// document. Escapes are taken in pairs from each backslash on, so an escaped
// backslash before "u" is not read as an escape.
std::string_view with_lone_surrogates_replaced(std::string_view text, std::optional<std::string>& mended) {
  for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    const long unit = escaped_unit(text, at);
    if (unit < 0xD800 || unit > 0xDFFF) {
      at += 2;
      continue;
    }
    if (unit <= 0xDBFF) {
      const long next = escaped_unit(text, at + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        at += 12;
        continue;
      }
    }
    if (!mended) mended.emplace(text);
    mended->replace(at + 2, 4, "FFFD");
    at += 6;
  }
  return mended ? std::string_view(*mended) : text;
}

// Why `text` is not given to the parser, or empty. The parser takes a NUL
// byte for the end of the input, which would let anything after it through
// unread, and it skips a leading byte-order mark by itself; neither belongs
// in one JSON document. The depth is checked before parsing: the parser
// keeps its own stack, and so does destruction; what comes after (copies,
// dumps) does not.
std::string refusal_before_parsing(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "the text holds a NUL byte";
  if (text.starts_with("\xEF\xBB\xBF")) return "the text starts with a byte-order mark";
  if (!json_nesting_within(text))
    return "the text nests deeper than " + std::to_string(max_json_nesting) + " arrays and objects";
  return {};
}

// Keeps the parser's first error and nothing else.
struct ErrorOnly : nlohmann::json_sax<Json> {
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Without the exception's "[json.exception.parse_error.101] " prefix.
    const std::string_view what = e.what();
    const std::size_t words = what.starts_with('[') ? what.find("] ") : std::string_view::npos;
    error = words == std::string_view::npos ? what : what.substr(words + 2);
    return false;
  }
};

}  // namespace

Json parse_or_discarded(std::string_view text, const Json::parser_callback_t& callback) {
  std::optional<std::string> mended;
  const std::string_view readable = with_lone_surrogates_replaced(text, mended);
  if (!refusal_before_parsing(readable).empty()) return Json(Json::value_t::discarded);
  return Json::parse(readable, callback, false);
}

std::string json_refusal(std::string_view text) {
  std::optional<std::string> mended;
  const std::string_view readable = with_lone_surrogates_replaced(text, mended);
  if (std::string why = refusal_before_parsing(readable); !why.empty()) return why;
  ErrorOnly sax;
  Json::sax_parse(readable, &sax);
  return sax.error;
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<double>());
      std::string s(buf, ec == std::errc() ? end : buf);
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case Json::value_t::string:
      return "string " + json_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace halvi
