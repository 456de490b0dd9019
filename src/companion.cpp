/*
 * Formats times in the computer's local time zone and rolls the daily counters over. local_date
 * supplies the day key that lock_today_stats compares, so the first lock on a new local day clears
 * the counters.
 */
#include "companion.hpp"

#include <cstdio>
#include <ctime>

namespace halvi::companion {

std::string local_date(clock::SystemTime when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // localtime_r fills a local copy, so no shared buffer is involved.
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

std::string rfc3339_local(clock::SystemTime when) {
  using namespace std::chrono;
  // The time is split into whole seconds and nanoseconds. Before the epoch the remainder is
  // negative and is moved into range: for example, -1.5 s gives secs -2 and ns 500000000.
  auto ns_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  auto secs = ns_total / 1'000'000'000;
  auto ns = ns_total % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (ns != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, "%09ld", static_cast<long>(ns));
    // The nine digits are trimmed to 3 or 6 when the rest are zeros: 500000000 ns gives "500", and
    // 1500000 ns gives "001500".
    std::string f(frac);
    if (ns % 1'000'000 == 0)
      f.resize(3);
    else if (ns % 1'000 == 0)
      f.resize(6);
    out += "." + f;
  }
  // Seconds east of UTC; for example, 19800 gives "+05:30" and -12600 gives "-03:30".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

// Returns the held guard, so the caller's updates share the lock with the rollover check. Days
// compare as text; on the first call the day is empty, so it resets.
Locked<DailyStats>::Guard lock_today_stats(CompanionState& state) {
  auto stats = state.stats.lock();
  std::string today = local_date(clock::system_now());
  if (stats->day != today) {
    stats->day = std::move(today);
    stats->orders = 0;
    stats->printed = 0;
    stats->failed = 0;
  }
  return stats;
}

}  // namespace halvi::companion
