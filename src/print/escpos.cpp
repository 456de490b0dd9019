/*
 * Turns a JSON list of print commands into ESC/POS bytes for a receipt printer. render builds a
 * Renderer over the output buffer and a line width. Each element's "type" is looked up in a
 * length-keyed table and run against its "value". Unknown types are logged and skipped, so one bad
 * element does not stop the rest. Text is written as Latin-1, one byte per character with '?' for
 * anything wider, and the table padding relies on that. Values of any JSON type are read as text
 * or integers through shared helpers that fall back rather than fail on a wrong type, and style
 * and alignment names are matched case-insensitively through short upper-cased keys.
 */
#include "escpos.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "logging.hpp"
#include "number.hpp"
#include "unicode.hpp"

namespace halvi::escpos {
namespace {

using u8 = std::uint8_t;

// Fetched once into a function-local static, so later calls do not call logging::get again.
const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::get(logging::escpos_target);
  return logger;
}

// A shared null value, so a command without "value" can point at something that outlives the call.
const Json& null_json() {
  static const Json null;
  return null;
}

// ---- characters -------------------------------------------------------

// Length of the run of ASCII bytes at the start of `p[0, n)`.
std::size_t ascii_run(const u8* p, std::size_t n) {
  std::size_t i = 0;
  // Tests eight bytes at a time. The mask keeps each byte's top bit, and any set bit means a
  // non-ASCII byte is somewhere in this word; the byte loop below then finds it. Example: 10 ASCII
  // bytes pass one word, then bytes 8 and 9 singly, giving 10.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Decodes the character at `pos` (not ASCII); invalid UTF-8 decodes as
// U+FFFD, one byte at a time, exactly as unicode::decode does.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& c) {
  auto p = reinterpret_cast<const u8*>(text.data());
  // Fast path for two-byte sequences led by 0xC2 or 0xC3, which decode to U+0080..U+00FF, the
  // range push_latin1 can keep. Example: C3 A9 gives (0x03<<6)|0x29 = 0xE9. Everything else goes
  // to unicode::decode.
  if ((p[pos] == 0xC2 || p[pos] == 0xC3) && pos + 1 < text.size() && (p[pos + 1] & 0xC0) == 0x80) {
    c = static_cast<char32_t>(((p[pos] & 0x1F) << 6) | (p[pos + 1] & 0x3F));
    return 2;
  }
  return unicode::decode(text, pos, c);
}

// The first `n` characters of `text`, and how many there are.
std::pair<std::string_view, std::size_t> prefix_chars(std::string_view text, std::size_t n) {
  auto p = reinterpret_cast<const u8*>(text.data());
  std::size_t pos = 0;
  std::size_t count = 0;
  // Counts characters, not bytes. An ASCII run is taken whole but capped at the count still
  // wanted, and each other character costs one decode. Example: "héllo" with n=3 takes 'h', then é
  // (2 bytes), then one 'l', giving 4 bytes and count 3.
  while (pos < text.size() && count < n) {
    std::size_t run = std::min(ascii_run(p + pos, text.size() - pos), n - count);
    if (run > 0) {
      pos += run;
      count += run;
      continue;
    }
    char32_t c;
    pos += decode_at(text, pos, c);
    ++count;
  }
  // A count below n means the text ran out first; table_custom pads with the difference.
  return {text.substr(0, pos), count};
}

void push_spaces(Bytes& out, std::size_t n) { out.insert(out.end(), n, u8{' '}); }

void push_bytes(Bytes& out, std::initializer_list<u8> bytes) { out.insert(out.end(), bytes); }

// ---- texts of values --------------------------------------------------

// Compact JSON of a container without recursion, so that a deeply nested
// value cannot exhaust the stack. Scalars are written by the JSON library
// itself, which keeps its number format and string escaping.
void append_compact(const Json& root, std::string& out) {
  auto scalar = [&out](const Json& v) { out += dump_compact(v); };
  if (!root.is_structured()) return scalar(root);
  struct Frame {
    const Json* node;
    Json::const_iterator it;
    bool first;
  };
  // Each frame holds a container and the iterator to its next child; `first` decides whether a
  // comma goes before that child.
  std::vector<Frame> stack;
  out += root.is_object() ? '{' : '[';
  stack.push_back({&root, root.cbegin(), true});
  while (!stack.empty()) {
    Frame& f = stack.back();
    // A finished container closes its bracket and hands back to its parent's frame, which is now
    // on top.
    if (f.it == f.node->cend()) {
      out += f.node->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (f.node->is_object()) {
      out += json_quote(f.it.key());
      out += ':';
    }
    const Json& child = *f.it;
    ++f.it;  // before push_back, which may move `f`
    if (child.is_structured()) {
      out += child.is_object() ? '{' : '[';
      stack.push_back({&child, child.cbegin(), true});
    } else {
      scalar(child);
    }
  }
}

// text(value) without copying: a string is viewed in place, anything else is
// written into `scratch`.
std::string_view text_of(const Json& v, std::string& scratch) {
  // The view returned for integers and containers points into `scratch`, so it is valid only until
  // `scratch` is used again.
  switch (v.type()) {
    // Null gives empty text, so a "text" command without a value prints an empty line.
    case Json::value_t::null:
      return {};
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // 24 bytes hold any int64 or uint64 with its sign; to_chars writes no locale-dependent
      // separators.
      char buf[24];
      auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>())
                                      : std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      scratch.assign(buf, r.ptr);
      return scratch;
    }
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    // Floats, arrays and objects go through append_compact, so floats keep the JSON library's
    // number format.
    default:
      scratch.clear();
      append_compact(v, scratch);
      return scratch;
  }
}

// The member `key` of an object, or nullptr.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool same_key(const std::string& key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (key[i] != want[i]) return false;
  return true;
}

// Several members of an object in one pass over it: the objects of a
// command list are small, and a walk beats one tree search per key.
template <std::size_t N>
std::array<const Json*, N> members(const Json& v, const std::array<std::string_view, N>& keys) {
  // Walks the object once. Each of its keys fills the slot of the first listed name it equals
  // exactly, case included, and names that are absent stay nullptr.
  std::array<const Json*, N> found{};
  if (!v.is_object()) return found;
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (same_key(key, keys[i])) {
        found[i] = &value;
        break;
      }
    }
  }
  return found;
}

// ---- upper-cased keys -------------------------------------------------

// Every key compared after upper-casing is at most this long.
constexpr std::size_t max_key = 8;

struct UpperKey {
  std::array<char, max_key> buf{};
  std::size_t len = 0;
  bool usable = false;  // false: longer than any key, matches none
  bool operator==(std::string_view key) const { return usable && std::string_view(buf.data(), len) == key; }
};

// The upper-cased form of a short text. Upper-casing never turns one
// character into none, so a text of more than max_key characters cannot
// match a key and is not mapped at all.
UpperKey upper_key(std::string_view text) {
  UpperKey k;
  // ASCII text is upper-cased byte by byte into the buffer; only non-ASCII text pays for
  // unicode::to_upper and its allocation.
  bool ascii = ascii_run(reinterpret_cast<const u8*>(text.data()), text.size()) == text.size();
  if (ascii) {
    if (text.size() > max_key) return k;
    for (char c : text) k.buf[k.len++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    k.usable = true;
    return k;
  }
  // Counting at most max_key+1 characters is enough to reject longer text without scanning all of
  // it.
  if (prefix_chars(text, max_key + 1).second > max_key) return k;
  std::string upper = unicode::to_upper(text);
  // Upper-cased bytes can outnumber characters, so the byte length is checked again before the
  // copy into the fixed buffer.
  if (upper.size() > max_key) return k;
  std::memcpy(k.buf.data(), upper.data(), upper.size());
  k.len = upper.size();
  k.usable = true;
  return k;
}

// ---- styles -----------------------------------------------------------

struct Style {
  std::string_view name;
  bool bold;
  bool italic;
  u8 underline;
};

// Each combination is spelled in one order only: "BI" matches but "IB" does not. An unlisted name
// such as "NORMAL" leaves bold, italic and underline all off.
constexpr Style styles[] = {
    {"B", true, false, 0},   {"I", false, true, 0},  {"U", false, false, 1},  {"U2", false, false, 2},
    {"BI", true, true, 0},   {"BU", true, false, 1}, {"IU", false, true, 1},  {"BU2", true, false, 2},
    {"IU2", false, true, 2}, {"BIU", true, true, 1}, {"BIU2", true, true, 2},
};

std::array<u8, 8> style_of(const UpperKey& key) {
  Style s{"", false, false, 0};
  for (const Style& candidate : styles)
    if (key == candidate.name) s = candidate;
  // Three commands are always written, so an unmatched name writes the off values instead of
  // leaving the previous style in force.
  return {0x1B, 0x45, u8{s.bold}, 0x1B, static_cast<u8>(s.italic ? 0x34 : 0x35), 0x1B, 0x2D, s.underline};
}

void push_style(Bytes& out, std::string_view style) {
  auto bytes = style_of(upper_key(style));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Equals what style_of writes for an unmatched name; it follows a styled table cell.
constexpr std::array<u8, 8> normal_style = {0x1B, 0x45, 0x00, 0x1B, 0x35, 0x1B, 0x2D, 0x00};

// ---- the command table ------------------------------------------------

enum class Cmd {
  align,
  barcode,
  cashdraw,
  cut,
  drawline,
  feed,
  font,
  ignored,
  marginleft,
  qrcode,
  raw,
  set_code_table,
  size,
  style,
  table,
  table_custom,
  text,
};

// Looked up by length first, so that a name costs one or two short
// comparisons and no allocation.
std::optional<Cmd> find_command(std::string_view n) {
  // Names are case-sensitive. "model", "encode", "marginright" and "marginbottom" are accepted and
  // do nothing, while an unknown name is logged.
  switch (n.size()) {
    case 3:
      if (n == "cut") return Cmd::cut;
      if (n == "raw") return Cmd::raw;
      break;
    case 4:
      if (n == "text") return Cmd::text;
      if (n == "feed") return Cmd::feed;
      if (n == "font") return Cmd::font;
      if (n == "size") return Cmd::size;
      break;
    case 5:
      if (n == "align") return Cmd::align;
      if (n == "style") return Cmd::style;
      if (n == "table") return Cmd::table;
      if (n == "model") return Cmd::ignored;
      break;
    case 6:
      if (n == "qrcode") return Cmd::qrcode;
      if (n == "encode") return Cmd::ignored;
      break;
    case 7:
      if (n == "barcode") return Cmd::barcode;
      if (n == "qrimage") return Cmd::qrcode;
      break;
    case 8:
      if (n == "drawline") return Cmd::drawline;
      if (n == "cashdraw") return Cmd::cashdraw;
      break;
    case 10:
      if (n == "marginleft") return Cmd::marginleft;
      break;
    case 11:
      if (n == "tableCustom") return Cmd::table_custom;
      if (n == "marginright") return Cmd::ignored;
      break;
    case 12:
      if (n == "marginbottom" || n == "marginright ") return Cmd::ignored;
      break;
    case 21:
      if (n == "setCharacterCodeTable") return Cmd::set_code_table;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// ---- rendering --------------------------------------------------------

struct Renderer {
  Bytes& out;
  // Characters per line, used by drawline and both tables; a font command changes it unless the
  // caller fixed it.
  std::size_t width;
  // True when render was given a width, which font commands then leave alone.
  bool fixed;
  std::string scratch;  // reused for the texts of non-string values

  // Shares one scratch buffer, so each result must be used before the next call; every caller
  // below does so.
  std::string_view text(const Json& v) { return text_of(v, scratch); }

  // A non-object element or a non-string "type" gives an empty name, which matches no command and
  // is logged as unknown. A missing "value" runs the command on null.
  void command(const Json& element) {
    std::string_view name;
    const Json* value = &null_json();
    if (element.is_object()) {
      auto [t, v] = members<2>(element, {"type", "value"});
      if (t && t->is_string()) name = t->get_ref<const std::string&>();
      if (v) value = v;
    }
    auto cmd = find_command(name);
    if (!cmd) {
      log()->debug("escpos: skipped unknown command {}", logging::escaped(name));
      return;
    }
    run(*cmd, *value);
  }

  void run(Cmd cmd, const Json& value) {
    switch (cmd) {
      case Cmd::text:
        return push_text_line(out, text(value));
      case Cmd::feed: {
        // Feeds at least one line and at most max_feed lines, so 0 or -3 still feeds one. A value
        // that does not read as an integer gives 1.
        auto n = std::clamp<std::int64_t>(value_as_int(value, 1), 1, max_feed);
        out.insert(out.end(), static_cast<std::size_t>(n), u8{0x0A});
        return;
      }
      case Cmd::align: {
        UpperKey k = upper_key(text(value));
        // "ct" centres and "rt" goes right, in any case. Anything else, including "lt" or null,
        // writes 0.
        return push_bytes(out, {0x1B, 0x61, static_cast<u8>(k == "CT" ? 1 : k == "RT" ? 2 : 0)});
      }
      case Cmd::style:
        return push_style(out, text(value));
      case Cmd::font: {
        UpperKey k = upper_key(text(value));
        push_bytes(out, {0x1B, 0x4D, static_cast<u8>(k == "B" ? 1 : k == "C" ? 2 : 0)});
        // Only "A" gives 42 characters per line; any other name, unknown ones included, gives 56,
        // unless the width is fixed.
        if (!fixed) width = k == "A" ? 42 : 56;
        return;
      }
      case Cmd::size: {
        auto dim = [&value](std::size_t i) -> u8 {
          if (!value.is_array() || value.size() <= i) return 0;
          return static_cast<u8>(std::clamp<std::int64_t>(value_as_int(value[i], 0), 0, 7));
        };
        // Each of the first two array entries is clamped to 0..7 and packed as high and low
        // nibble. Example: [1,2] gives 0x12; a missing entry counts as 0.
        return push_bytes(out, {0x1D, 0x21, static_cast<u8>(dim(0) * 16 + dim(1))});
      }
      case Cmd::drawline:
        out.insert(out.end(), width, u8{'-'});
        out.push_back(0x0A);
        return;
      case Cmd::cut:
        return push_bytes(out, {0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00});
      case Cmd::cashdraw:
        // Only a value of 5 writes 1 in the third byte; anything else, including a missing value
        // (read as 2), writes 0.
        return push_bytes(out, {0x1B, 0x70, static_cast<u8>(value_as_int(value, 2) == 5 ? 1 : 0), 0x19, 0xFA});
      case Cmd::marginleft:
        return push_bytes(out, {0x1B, 0x6C, static_cast<u8>(std::clamp<std::int64_t>(value_as_int(value, 0), 0, 255))});
      case Cmd::set_code_table:
        // Only the low byte is kept: 256 writes 0 and -1 writes 255.
        return push_bytes(out,
                          {0x1B, 0x74, static_cast<u8>(static_cast<std::uint64_t>(value_as_int(value, 0)) & 0xFF)});
      case Cmd::raw:
        return raw(value);
      case Cmd::table:
        return table(value);
      case Cmd::table_custom:
        return table_custom(value);
      case Cmd::qrcode:
        return qrcode(value);
      case Cmd::barcode:
        return barcode(value);
      case Cmd::ignored:
        return;
    }
  }

  // An array gives one byte per non-negative integer, keeping its low eight bits, and skips
  // floats, negatives and other types without a warning.
  void raw(const Json& value) {
    if (value.is_array()) {
      for (const Json& e : value) {
        if (e.is_number_unsigned())
          out.push_back(static_cast<u8>(e.get<std::uint64_t>() & 0xFF));
        else if (e.is_number_integer() && e.get<std::int64_t>() >= 0)
          out.push_back(static_cast<u8>(e.get<std::int64_t>() & 0xFF));
      }
      return;
    }
    // Otherwise the text is read as hex pairs. Colons and white space are skipped anywhere, so
    // "1b:40", "1B 40" and "1 b40" all give the same two bytes.
    std::string_view t = text(value);
    const std::size_t start = out.size();
    int high = -1;  // the pending high digit of a pair
    for (std::size_t pos = 0; pos < t.size();) {
      char32_t c = static_cast<u8>(t[pos]);
      pos += c < 0x80 ? 1 : decode_at(t, pos, c);
      if (c == ':' || unicode::is_white_space(c)) continue;
      int digit = (c >= '0' && c <= '9')   ? static_cast<int>(c - '0')
                  : (c >= 'a' && c <= 'f') ? static_cast<int>(c - 'a' + 10)
                  : (c >= 'A' && c <= 'F') ? static_cast<int>(c - 'A' + 10)
                                           : -1;
      if (digit < 0) return not_hex(start);
      if (high < 0) {
        high = digit;
      } else {
        out.push_back(static_cast<u8>(high * 16 + digit));
        high = -1;
      }
    }
    if (high >= 0) not_hex(start);
  }

  // Truncating back to `start` removes every byte this command added, so a bad value adds nothing
  // and earlier commands' output stays.
  void not_hex(std::size_t start) {
    out.resize(start);
    log()->warn("escpos: raw value is not hex, skipped");
  }

  void table(const Json& value) {
    if (!value.is_array() || value.empty()) return;
    // Every cell gets the same integer share. Example: width 42 with 4 cells gives 10 each, and
    // the 2 left over are not written. A longer cell is not cut, so it pushes the rest of the row
    // along.
    const std::size_t column = width / value.size();
    for (const Json& cell : value) {
      const std::size_t before = out.size();
      push_latin1(out, text(cell));
      const std::size_t written = out.size() - before;  // one byte per character
      if (written < column) push_spaces(out, column - written);
    }
    out.push_back(0x0A);
  }

  // A cell's own width: "width" as a share of the line, else "cols" as a
  // count, else the even share; never more than max_cell_lines lines.
  std::size_t cell_width(const Json* share, const Json* cols, std::size_t fallback) const {
    // Capping at max_cell_lines line widths keeps a huge "width" or "cols" from producing a huge
    // run of padding. Example: a share of 0.3 at width 42 gives 12.6, which truncates to 12.
    const std::size_t cap = max_cell_lines * width;
    if (share && share->is_number()) {
      double x = share->get<double>() * static_cast<double>(width);
      if (!(x > 0)) return 0;  // negative, and NaN
      if (x >= static_cast<double>(cap)) return cap;
      return static_cast<std::size_t>(x);
    }
    if (cols && cols->is_number_unsigned())
      return static_cast<std::size_t>(std::min<std::uint64_t>(cols->get<std::uint64_t>(), cap));
    if (cols && cols->is_number_integer() && cols->get<std::int64_t>() >= 0)
      return static_cast<std::size_t>(
          std::min<std::int64_t>(cols->get<std::int64_t>(), static_cast<std::int64_t>(cap)));
    return fallback;
  }

  void table_custom(const Json& value) {
    // The cells are the "column" member when present, else the value itself when it is an array.
    const Json* cells = member(value, "column");
    if (!cells) cells = &value;
    if (!cells->is_array() || cells->empty()) return;
    const std::size_t fallback = width / cells->size();
    for (const Json& cell : *cells) {
      auto [t, share, cols, align, style] = members<5>(cell, {"text", "width", "cols", "align", "style"});
      const std::size_t w = cell_width(share, cols, fallback);
      // Unlike table, text here is cut to the cell width, so `chars` never exceeds `w` and `pad`
      // cannot wrap around.
      auto [shown, chars] = prefix_chars(t ? text(*t) : std::string_view(), w);
      const std::size_t pad = w - chars;
      std::size_t before = 0;
      if (align && align->is_string()) {
        UpperKey k = upper_key(align->get_ref<const std::string&>());
        // Example: w=10 and "abc". RIGHT puts 7 spaces before; CENTER puts 3 before and 4 after;
        // anything else puts none before and 7 after.
        before = k == "RIGHT" ? pad : k == "CENTER" ? pad / 2 : 0;
      }
      push_spaces(out, before);
      // A non-string style is treated as absent, so get_ref below only ever sees strings.
      if (style && !style->is_string()) style = nullptr;
      if (style) push_style(out, style->get_ref<const std::string&>());
      push_latin1(out, shown);
      if (style) out.insert(out.end(), normal_style.begin(), normal_style.end());
      push_spaces(out, pad - before);
    }
    out.push_back(0x0A);
  }

  void qrcode(const Json& value) {
    std::string_view data = text(value);
    // Empty text, and text longer than max_qr_bytes, print nothing at all.
    if (data.empty() || data.size() > max_qr_bytes) return;
    // The stored length is the data plus the three bytes that follow the two length bytes, written
    // low byte first. Example: 20 data bytes give 23, written as 0x17 then 0x00.
    const std::size_t stored = data.size() + 3;
    push_bytes(out, {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});  // model 2
    push_bytes(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06});        // module 6 dots
    push_bytes(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x31});        // level M
    push_bytes(out, {0x1D, 0x28, 0x6B, static_cast<u8>(stored & 0xFF), static_cast<u8>(stored >> 8), 0x31, 0x50, 0x30});
    out.insert(out.end(), reinterpret_cast<const u8*>(data.data()),
               reinterpret_cast<const u8*>(data.data()) + data.size());
    push_bytes(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});  // print
  }

  void barcode(const Json& value) {
    const Json* t = member(value, "text");
    std::string_view data = text(t ? *t : value);
    // The data is the "text" member when present, else the value itself.
    if (data.empty() || data.size() > max_barcode_bytes) return;
    push_bytes(out, {0x1D, 0x68, 0xA2, 0x1D, 0x48, 0x02, 0x1D, 0x6B, 0x49, 0x00, 0x7B, 0x42});
    // This placeholder is patched after push_latin1 because the written length is known only then;
    // the 2 counts the two bytes after it.
    const std::size_t length_at = out.size() - 3;
    const std::size_t before = out.size();
    push_latin1(out, data);
    out[length_at] = static_cast<u8>(2 + (out.size() - before));  // at most 2 + 253
  }
};

// A first guess at the output size, so that a usual receipt is written into
// one allocation; held at 1 MiB so that a long list of tiny elements does not
// reserve far more than it will use.
std::size_t size_guess(std::size_t commands, std::size_t width) {
  // Example: 10 commands at width 42 reserve 10 * 58 + 64 = 644 bytes.
  return std::min<std::size_t>(commands * (width + 16) + 64, std::size_t{1} << 20);
}

}  // namespace

Bytes render(std::span<const Json> commands, std::optional<std::size_t> width) {
  Bytes out;
  // The width defaults to default_width and never exceeds max_width. Whether the caller gave one
  // decides whether font commands may change it.
  Renderer r{out, std::min(width.value_or(default_width), max_width), width.has_value(), {}};
  out.reserve(size_guess(commands.size(), r.width));
  for (const Json& element : commands) r.command(element);
  return out;
}

// Builds the page from ordinary commands so it goes through the same rendering. The rules are
// 32-dash text lines, not drawline.
Bytes test_page(std::span<const std::string> lines) {
  const std::string rule(32, '-');
  auto cmd = [](std::string_view type, std::string_view value) {
    return Json{{"type", std::string(type)}, {"value", std::string(value)}};
  };
  std::vector<Json> commands;
  commands.reserve(lines.size() + 8);
  commands.push_back(cmd("font", "a"));
  commands.push_back(cmd("align", "ct"));
  commands.push_back(cmd("style", "b"));
  commands.push_back(cmd("text", rule));
  commands.push_back(cmd("text", "HALVI TEST PRINT"));
  // "normal" matches no style name, so this writes bold, italic and underline off.
  commands.push_back(cmd("style", "normal"));
  for (const std::string& line : lines) commands.push_back(cmd("text", line));
  commands.push_back(cmd("text", rule));
  commands.push_back(Json{{"type", "cut"}});
  // Passing 48 fixes the width, so the font "a" command does not change it to 42.
  Bytes body = render(commands, 48);
  Bytes out;
  out.reserve(body.size() + 2);
  out.push_back(0x1B);  // ESC @: initialise the printer
  out.push_back(0x40);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The copy is needed because text_of may return a view into the local scratch.
std::string value_as_text(const Json& value) {
  std::string scratch;
  return std::string(text_of(value, scratch));
}

std::int64_t value_as_int(const Json& value, std::int64_t fallback) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // Unsigned values above the int64 maximum clamp to it, and floats clamp at 2^63 and truncate
  // toward zero. Strings are trimmed and read with one optional sign. Booleans, null and
  // containers give `fallback`.
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) return fallback;  // not reachable from JSON text
      if (d >= 0x1p63) return max;
      if (d < -0x1p63) return min;
      return static_cast<std::int64_t>(d);  // truncates toward zero
    }
    case Json::value_t::string: {
      std::string_view t = unicode::trim(value.get_ref<const std::string&>());
      bool negative = false;
      if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
      }
      // A negative magnitude may reach 2^63, one more than the positive limit, so the int64
      // minimum can be read from text.
      const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(max);
      auto magnitude = number::parse_digits(t, limit);
      if (!magnitude) return fallback;
      if (!negative) return static_cast<std::int64_t>(*magnitude);
      // 2^63 cannot be negated as int64, so it maps straight to the minimum.
      return *magnitude == (std::uint64_t{1} << 63) ? min : -static_cast<std::int64_t>(*magnitude);
    }
    default:
      return fallback;
  }
}

void push_latin1(Bytes& out, std::string_view text) {
  auto p = reinterpret_cast<const u8*>(text.data());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t run = ascii_run(p + pos, text.size() - pos);
    if (run > 0) {
      out.insert(out.end(), p + pos, p + pos + run);
      pos += run;
      continue;
    }
    char32_t c;
    pos += decode_at(text, pos, c);
    // Characters above U+00FF, and the U+FFFD that bad UTF-8 decodes to, become '?'. Every
    // character becomes exactly one byte, which the table padding relies on.
    out.push_back(c <= 0xFF ? static_cast<u8>(c) : u8{'?'});
  }
}

void push_text_line(Bytes& out, std::string_view text) {
  push_latin1(out, text);
  out.push_back(0x0A);
}

// Cuts by characters, so a UTF-8 sequence is never split.
std::string first_chars(std::string_view text, std::size_t n) { return std::string(prefix_chars(text, n).first); }

std::array<std::uint8_t, 8> style_bytes(std::string_view style) { return style_of(upper_key(style)); }

}  // namespace halvi::escpos
