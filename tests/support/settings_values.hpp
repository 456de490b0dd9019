// The settings records that the save-crash helper writes, one for each
// index, so that a test can tell which record a file holds and compare it
// field by field. Header only: the helper links the core library alone.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace halvi::testing {

inline constexpr std::string_view saved_url_prefix = "https://pos.halvi.example/";

// Sizes vary from record to record (up to about 20 kB), so a torn write
// could not pass for another record.
inline Settings settings_for_index(std::uint64_t i) {
  Settings s;
  s.pos = i % 3 == 0 ? "beta" : i % 3 == 1 ? "custom" : "production \xC3\xBC \"q\"";
  s.customUrl = std::string(saved_url_prefix) + std::to_string(i) + "/" + std::string((i * 7919) % 20000, 'x');
  s.keepInTray = i % 2 == 0;
  s.autostart = (i / 2) % 2 == 0;
  s.orderPopups = (i / 4) % 2 == 0;
  s.zoom = 0.5 + static_cast<double>(i % 151) / 100.0;
  s.trayHintShown = (i / 8) % 2 == 0;
  return s;
}

// The index a record of settings_for_index was made from.
inline std::optional<std::uint64_t> index_of(const Settings& s) {
  if (!s.customUrl.starts_with(saved_url_prefix)) return std::nullopt;
  auto rest = std::string_view(s.customUrl).substr(saved_url_prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::uint64_t i = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + slash, i);
  if (ec != std::errc() || end != rest.data() + slash) return std::nullopt;
  return i;
}

}  // namespace halvi::testing
