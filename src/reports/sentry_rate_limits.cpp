// Reading the server's rate-limit headers, and asking what is held back.
#include "sentry_rate_limits.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace halvi::sentry {

namespace {

// Categories outside this list are ignored when held.
constexpr std::array<std::string_view, 10> known_categories = {"default",       "error",   "transaction", "security",
                                                               "attachment",    "session", "profile",     "replay",
                                                               "metric_bucket", "internal"};
constexpr double max_hold_seconds = 24 * 3600;
constexpr double default_hold_seconds = 60;

std::string strip_spaces(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t') out += c;
  return out;
}

// Only plain decimal is accepted. "1e3" stops at 'e', fails the end check and falls back to the
// default. Negative values and NaN fail the `>= 0` test.
std::optional<double> parse_seconds(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || !(value >= 0)) return std::nullopt;
  return value;
}

// The hold is capped at a day and rounded up to whole milliseconds. For example, 1.0004 s becomes
// 1000.4 + 0.999, which truncates to 1001 ms.
clock::SteadyTime after(clock::SteadyTime now, double seconds) {
  seconds = std::min(seconds, max_hold_seconds);
  auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.999));
  return now + std::chrono::duration_cast<clock::SteadyTime::duration>(ms);
}

// Always returns at least one part. Empty parts are kept, so "a,,b" gives three.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

}  // namespace

// An existing hold is only ever extended, never shortened.
void RateLimits::hold(const std::string& category, clock::SteadyTime t) {
  auto [it, inserted] = until_.emplace(category, t);
  if (!inserted && it->second < t) it->second = t;
}

// Entries are "seconds:categories:…", where the categories are separated by ';'. A missing or
// unreadable number holds for 60 s, and an empty category list holds everything under the key "".
// When the rate-limit header is present, a 429 status and Retry-After are not consulted.
void RateLimits::update(const HttpResponse& response, clock::SteadyTime now) {
  if (auto header = response.header("x-sentry-rate-limits")) {
    std::string text = strip_spaces(*header);
    for (std::string_view entry : split(text, ',')) {
      if (entry.empty()) continue;
      auto fields = split(entry, ':');
      double seconds = parse_seconds(fields[0]).value_or(default_hold_seconds);
      std::string_view categories = fields.size() > 1 ? fields[1] : std::string_view{};
      if (categories.empty()) {
        hold("", after(now, seconds));
        continue;
      }
      for (std::string_view cat : split(categories, ';')) {
        if (std::find(known_categories.begin(), known_categories.end(), cat) != known_categories.end())
          hold(std::string(cat), after(now, seconds));
      }
    }
    return;
  }
  if (response.status == 429) {
    double seconds = default_hold_seconds;
    if (auto retry = response.header("retry-after")) seconds = parse_seconds(strip_spaces(*retry)).value_or(seconds);
    hold("", after(now, seconds));
  }
}

// A global hold, stored under "", blocks every category first. Otherwise only the category's own
// deadline counts.
bool RateLimits::limited(std::string_view category, clock::SteadyTime now) const {
  auto all = until_.find("");
  if (all != until_.end() && now < all->second) return true;
  auto it = until_.find(std::string(category));
  return it != until_.end() && now < it->second;
}

}  // namespace halvi::sentry
