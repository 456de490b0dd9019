// JSON helpers: writing, and reading outside text. A text is read by
// simdjson and its document copied into an nlohmann::json value; whatever
// simdjson refuses, and the few documents where its reading and nlohmann's
// could part, go to nlohmann's own parser, so the value is always the one
// nlohmann::json::parse gives.
#include "json.hpp"

#include <simdjson.h>

#include <charconv>
#include <memory>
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

Json discarded() { return Json(Json::value_t::discarded); }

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

// `text` with each \u escape of a lone UTF-16 surrogate written as \uFFFD
// (the same length), or nothing when it holds none. A page string cut
// inside a surrogate pair is written so by JSON.stringify, and a browser's
// TextEncoder reads it as U+FFFD; nlohmann and simdjson refuse the whole
// document. Escapes are taken in pairs from each backslash on, so an
// escaped backslash before "u" is not read as an escape.
std::optional<std::string> with_lone_surrogates_replaced(std::string_view text) {
  std::optional<std::string> mended;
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
  return mended;
}

// The parser takes a NUL byte for the end of the input, which would let
// anything after it through unread, and it skips a leading byte-order mark
// by itself; neither belongs in one JSON document.
bool refused_outright(std::string_view text) {
  return text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF");
}

// Whether `text` may hold the number -0 (not -0.5, -0e1 or -012, which is
// not JSON): simdjson reads it as the integer 0 like 0 itself, while
// nlohmann keeps the sign in the type (signed rather than unsigned).
bool may_hold_negative_zero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    const char next = at + 2 < text.size() ? text[at + 2] : ' ';
    if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return true;
  }
  return false;
}

// Copies a simdjson element into `out`. Recursion is bounded by the
// parser's depth limit.
void copy_element(simdjson::dom::element element, Json& out, bool& zero_seen) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::ARRAY: {
      const simdjson::dom::array array = element.get_array().value_unsafe();
      out = Json(Json::value_t::array);
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(array.size());
      for (simdjson::dom::element item : array) copy_element(item, items.emplace_back(), zero_seen);
      return;
    }
    case element_type::OBJECT: {
      const simdjson::dom::object object = element.get_object().value_unsafe();
      out = Json(Json::value_t::object);
      auto& members = out.get_ref<Json::object_t&>();
      // A key given twice keeps its last value, as nlohmann's parser does.
      for (simdjson::dom::key_value_pair member : object) {
        // Keys often come in order: then each goes at the end unsearched.
        const std::string_view key = member.key;
        Json& slot = !members.empty() && members.rbegin()->first < key
                         ? members.emplace_hint(members.end(), std::string(key), Json())->second
                         : members[std::string(key)];
        copy_element(member.value, slot, zero_seen);
      }
      return;
    }
    case element_type::STRING:
      out = std::string(element.get_string().value_unsafe());
      return;
    case element_type::INT64: {
      // nlohmann reads a number without a sign as unsigned.
      const std::int64_t n = element.get_int64().value_unsafe();
      if (n < 0)
        out = n;
      else
        out = static_cast<std::uint64_t>(n);
      zero_seen = zero_seen || n == 0;
      return;
    }
    case element_type::UINT64:
      out = element.get_uint64().value_unsafe();
      return;
    case element_type::DOUBLE:
      out = element.get_double().value_unsafe();
      return;
    case element_type::BOOL:
      out = element.get_bool().value_unsafe();
      return;
    case element_type::NULL_VALUE:
      out = nullptr;
      return;
  }
}

// Texts up to this size are read by a parser kept per thread, which keeps
// its buffers (about fifteen times the longest text it read) for the next;
// longer ones by a parser of their own, so that one big message does not
// hold its memory.
constexpr std::size_t kept_parser_bytes = 128 * 1024;

// A parser that refuses documents nested deeper than max_json_nesting (it
// counts the level it refuses, hence one more), or nothing.
std::unique_ptr<simdjson::dom::parser> depth_limited_parser(std::size_t capacity) {
  auto parser = std::make_unique<simdjson::dom::parser>();
  if (parser->allocate(capacity, max_json_nesting + 1)) return nullptr;
  return parser;
}

// The document in `text` as nlohmann would read it, or nothing when
// nlohmann must read it itself: simdjson refused it (not JSON, too deep,
// a number out of its range) or it may hold -0.
std::optional<Json> parse_with_simdjson(std::string_view text) {
  thread_local std::unique_ptr<simdjson::dom::parser> kept = depth_limited_parser(4 * 1024);
  std::unique_ptr<simdjson::dom::parser> own;
  simdjson::dom::parser* parser = kept.get();
  if (text.size() > kept_parser_bytes) {
    own = depth_limited_parser(text.size());
    parser = own.get();
  }
  if (parser == nullptr) return std::nullopt;
  // The parser copies the text into its own buffer with the padding it
  // reads past the end.
  simdjson::dom::element root;
  if (parser->parse(text.data(), text.size(), true).get(root)) return std::nullopt;
  Json value;
  bool zero_seen = false;
  copy_element(root, value, zero_seen);
  if (zero_seen && may_hold_negative_zero(text)) return std::nullopt;
  return value;
}

// nlohmann's reading of a text without lone surrogates.
Json read_with_nlohmann(std::string_view text, const Json::parser_callback_t& callback) {
  // The depth first: the parser itself keeps its own stack, and so does
  // destruction; what comes after (copies, dumps) does not.
  if (refused_outright(text) || !json_nesting_within(text)) return discarded();
  return Json::parse(text, callback, false);
}

}  // namespace

Json parse_or_discarded(std::string_view text, const Json::parser_callback_t& callback) {
  const std::optional<std::string> mended = with_lone_surrogates_replaced(text);
  const std::string_view readable = mended ? std::string_view(*mended) : text;
  // The callback sees nlohmann's own parse events.
  if (!callback && !refused_outright(readable)) {
    if (std::optional<Json> value = parse_with_simdjson(readable)) return std::move(*value);
  }
  return read_with_nlohmann(readable, callback);
}

Json parse_with_nlohmann(std::string_view text, const Json::parser_callback_t& callback) {
  const std::optional<std::string> mended = with_lone_surrogates_replaced(text);
  return read_with_nlohmann(mended ? std::string_view(*mended) : text, callback);
}

namespace {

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

std::string json_refusal(std::string_view text) {
  const std::optional<std::string> mended = with_lone_surrogates_replaced(text);
  const std::string_view readable = mended ? std::string_view(*mended) : text;
  if (readable.find('\0') != std::string_view::npos) return "the text holds a NUL byte";
  if (readable.starts_with("\xEF\xBB\xBF")) return "the text starts with a byte-order mark";
  if (!json_nesting_within(readable))
    return "the text nests deeper than " + std::to_string(max_json_nesting) + " arrays and objects";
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
