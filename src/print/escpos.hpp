// ESC/POS rendering: the POS describes a receipt as a JSON list of small
// command objects ({"type": "text", "value": "..."}); render turns that list
// into the byte stream the printer transports send unchanged. Rendering is a
// pure function of its input and never fails: unknown commands and unusable
// values are skipped or defaulted.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace halvi::escpos {

using Bytes = std::vector<std::uint8_t>;

// Line width when the caller gives none and no "font" command changed it.
inline constexpr std::size_t default_width = 48;
// A caller's width above this is held at it, so that a stray argument cannot
// make one "drawline" produce unbounded output. Receipt printers have at
// most a few dozen characters per line; callers pass 16 to 96.
inline constexpr std::size_t max_width = 255;
// "feed" prints at most this many line feeds: enough for any gap on a
// receipt, small enough that a huge count cannot exhaust memory.
inline constexpr std::int64_t max_feed = 500;
// A "tableCustom" cell ("cols" or "width") is at most this many line widths
// wide; a wider cell is held at that width.
inline constexpr std::size_t max_cell_lines = 4;
// The largest QR code payload and barcode text, in UTF-8 bytes.
inline constexpr std::size_t max_qr_bytes = 7000;
inline constexpr std::size_t max_barcode_bytes = 253;

// The bytes of `commands`. With `width` the line width is fixed at it (held
// at max_width); without, it starts at 48 and follows the "font" commands.
Bytes render(std::span<const Json> commands, std::optional<std::size_t> width = std::nullopt);

// The test page: initialise, font A, centred, a bold rule and title, the
// caller's `lines`, a second rule and a cut; rendered at width 48.
Bytes test_page(std::span<const std::string> lines);

// null gives the empty text, a string itself (not trimmed), anything else
// its compact JSON text (12, 1.5, true, [1,"a"]).
std::string value_as_text(const Json& value);

// A JSON integer (saturated to the signed 64-bit range), a number with a
// fraction truncated toward zero, or a string holding a decimal integer
// after trimming ("+3", "-2"); everything else gives `fallback`.
std::int64_t value_as_int(const Json& value, std::int64_t fallback);

// One byte per character: U+0000..U+00FF as that byte, anything else
// (invalid UTF-8 included) as '?'.
void push_latin1(Bytes& out, std::string_view text);
// push_latin1, then a line feed.
void push_text_line(Bytes& out, std::string_view text);

// The first `n` characters (Unicode scalar values) of `text`.
std::string first_chars(std::string_view text, std::size_t n);

// ESC E b, ESC 4 / ESC 5, ESC - u for a style such as "B", "IU2" or
// "NORMAL" (upper-cased first; unknown styles switch everything off).
std::array<std::uint8_t, 8> style_bytes(std::string_view style);

}  // namespace halvi::escpos
