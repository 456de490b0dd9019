// The ESC/POS renderer on a command list parsed from the input, at several
// widths. Rendering must not fail, and its output stays linear in the input.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "check.hpp"
#include "escpos.hpp"
#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvi::Json;
  namespace escpos = halvi::escpos;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Json value = halvi::parse_or_discarded(input);
  if (value.is_discarded()) return 0;
  std::span<const Json> commands(&value, 1);
  if (value.is_array()) commands = std::span<const Json>(value.get_ref<const Json::array_t&>());

  static constexpr std::array<std::optional<std::size_t>, 6> widths = {
      std::nullopt, std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{48}, std::size_t{100000}};
  for (auto width : widths) {
    const escpos::Bytes out = escpos::render(commands, width);
    // Per input byte: a feed (500), a cell of up to four line widths with its
    // style bytes, or a number's text; generous, but linear.
    const std::size_t line = std::max(width.value_or(escpos::default_width), std::size_t{56});
    const std::size_t per_byte = std::min(line, escpos::max_width) * escpos::max_cell_lines + 600;
    halvi::fuzz::require(out.size() <= (size + 1) * per_byte, "output out of proportion to the input", input);
  }
  return 0;
}
