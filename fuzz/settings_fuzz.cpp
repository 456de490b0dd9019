// The settings reader on arbitrary text. Settings that were read must write
// out a file that reads back to the same settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvi::fuzz::require;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = halvi::config::parse_settings(input);
  if (!parsed) return 0;
  const std::string text = halvi::config::settings_file_text(*parsed);
  auto again = halvi::config::parse_settings(text);
  require(again.ok(), "written settings do not read back", input, text);
  require(*again == *parsed, "settings change when written and read back", text,
          halvi::config::settings_file_text(*again));
  require(halvi::config::settings_file_text(*again) == text, "settings text is not stable", text);
  // The command argument path reads the same value the same way.
  auto value = halvi::parse_or_discarded(text);
  auto from_value = halvi::config::read_settings(value);
  require(from_value.ok() && *from_value == *parsed, "settings read from the parsed value differ", text);
  return 0;
}
