/*
 * Checks the day-bound counters of the companion state, the app identity and semantic version
 * parsing, and the local RFC 3339 time text. Tests pin the time zone through TzGuard and the
 * system clock through clock::set_system_clock. Each expected date and offset therefore follows
 * from a fixed UTC instant.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "companion.hpp"
#include "context.hpp"
#include "version.hpp"

using namespace halvi;
using namespace std::chrono;

namespace {
// Sets TZ and calls tzset so local-time conversions see it at once. The destructor restores the
// earlier TZ, or unsets it, and also clears any clock override the test installed.
struct TzGuard {
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzGuard() {
    if (saved.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", saved.c_str(), 1);
    ::tzset();
    clock::set_system_clock(nullptr);
  }
  std::string saved;
};
// Reads the text as UTC: timegm ignores TZ, so the same instant results whatever zone a guard has
// set.
clock::SystemTime at(const char* utc) {
  std::tm tm{};
  strptime(utc, "%Y-%m-%dT%H:%M:%S", &tm);
  return system_clock::from_time_t(timegm(&tm));
}
}  // namespace

TEST(DailyStats, FirstCallRollsOverToToday) {
  TzGuard tz("UTC");
  // A fresh state has no day yet; the first lock sets it to the clock's local date with zero
  // counters.
  clock::set_system_clock([] { return at("2026-03-07T10:00:00"); });
  CompanionState c;
  auto s = companion::lock_today_stats(c);
  EXPECT_EQ(s->day, "2026-03-07");
  EXPECT_EQ(s->orders + s->printed + s->failed, 0u);
}

TEST(DailyStats, NewLocalDateResetsAllCounters) {
  TzGuard tz("Europe/Helsinki");  // UTC+2 in March
  // 21:30 UTC is 23:30 on March 7 in Helsinki; 22:10 UTC is 00:10 on March 8, which starts a new
  // day.
  clock::SystemTime now = at("2026-03-07T21:30:00");
  clock::set_system_clock([&] { return now; });
  CompanionState c;
  {
    auto s = companion::lock_today_stats(c);
    EXPECT_EQ(s->day, "2026-03-07");
    s->orders = 5, s->printed = 7, s->failed = 2;
  }
  now = at("2026-03-07T21:50:00");  // same local day
  EXPECT_EQ(companion::lock_today_stats(c)->printed, 7u);
  now = at("2026-03-07T22:10:00");  // local midnight has passed
  {
    auto s = companion::lock_today_stats(c);
    EXPECT_EQ(s->day, "2026-03-08");
    EXPECT_EQ(s->orders, 0u);
    EXPECT_EQ(s->printed, 0u);
    EXPECT_EQ(s->failed, 0u);
    s->printed = 1;
  }
  now = at("2026-03-07T12:00:00");  // the clock goes back: another day again
  // Any local date different from the stored one resets the counters, an earlier date included.
  EXPECT_EQ(companion::lock_today_stats(c)->printed, 0u);
}

TEST(Identity, VersionAndNames) {
  auto id = build_identity();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->version_text, halvi::testing::app_version);
  // The version text must equal its parsed major, minor and patch numbers joined by dots.
  EXPECT_EQ(std::to_string(id->version.major) + "." + std::to_string(id->version.minor) + "." +
                std::to_string(id->version.patch),
            halvi::testing::app_version);
  EXPECT_EQ(id->release_name(), halvi::testing::app_release);
  EXPECT_EQ(id->user_agent(), halvi::testing::app_user_agent);
  EXPECT_EQ(id->product_name, "Halvi");
  EXPECT_EQ(id->description, "Halvi desktop app");
}

TEST(Identity, SemverParsing) {
  // Rejected below are leading zeros, a missing or fourth number, empty pre-release or build
  // parts, and a numeric pre-release part with a leading zero. Letters in a number and a v prefix
  // are rejected too.
  for (const char* good : {"0.0.0", "3.1.1", "10.20.30", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+x"})
    EXPECT_TRUE(parse_semver(good)) << good;
  for (const char* bad : {"", "3.1", "3.1.1.1", "03.1.1", "3.1.1-", "3.1.1-01", "3.a.1", "3.1.1+", "v3.1.1"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  // text() gives back the whole input, pre-release and build parts included.
  EXPECT_EQ(parse_semver("1.0.0-rc.1+x")->text(), "1.0.0-rc.1+x");
}

TEST(Rfc3339, LocalOffsetAndFractions) {
  TzGuard tz("Asia/Kolkata");  // +05:30
  auto base = at("2026-03-07T10:00:00");
  // 10:00 UTC is 15:30 at +05:30. Fractions are written in groups of three digits, as few as the
  // value needs: 120 ms as .120, 5 µs as .000005, 7 ns as .000000007.
  EXPECT_EQ(companion::rfc3339_local(base), "2026-03-07T15:30:00+05:30");
  EXPECT_EQ(companion::rfc3339_local(base + milliseconds(120)), "2026-03-07T15:30:00.120+05:30");
  EXPECT_EQ(companion::rfc3339_local(base + microseconds(5)), "2026-03-07T15:30:00.000005+05:30");
  EXPECT_EQ(companion::rfc3339_local(base + nanoseconds(7)), "2026-03-07T15:30:00.000000007+05:30");
  // Each nested guard sets a new zone; the last one built is destroyed first, so each restores the
  // zone before it.
  TzGuard utc("UTC");
  EXPECT_EQ(companion::rfc3339_local(base), "2026-03-07T10:00:00+00:00");
  TzGuard ny("America/New_York");
  EXPECT_EQ(companion::rfc3339_local(base), "2026-03-07T05:00:00-05:00");
}
