/*
 * Formats local dates and hands out the daily counters locked, zeroing them whenever the stored
 * day differs from today's local date.
 */
#include "companion_state.hpp"

#include <ctime>

namespace halvi::companion {

std::string local_date(clock::SystemTime when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

Locked<DailyStats>::Guard lock_today_stats(CompanionState& state) {
  auto stats = state.stats.lock();
  std::string today = local_date(clock::system_now());
  // A plain string compare, so the very first call (empty day) also resets.
  if (stats->day != today) {
    stats->day = std::move(today);
    stats->orders = 0;
    stats->printed = 0;
    stats->failed = 0;
  }
  return stats;
}

}  // namespace halvi::companion
