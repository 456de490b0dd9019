// Level names, event ids, event times, and the envelope text of an event.
#include "sentry_envelope.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "crypto.hpp"

namespace halvi::sentry {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  // Reached only for a value outside the enumerators.
  return "error";
}

std::string new_event_id() { return crypto::hex(crypto::random_uuid()); }

// Division truncates toward zero, so the fraction of a time before the epoch is moved into the
// seconds. For example, -1 µs gives secs -1 and frac 999999, which formats as 23:59:59.999999Z on
// the day before the epoch.
std::string rfc3339(clock::SystemTime t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<time_t>(us / 1'000'000);
  auto frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  struct tm tm_utc {};
  gmtime_r(&secs, &tm_utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm_utc.tm_year + 1900, tm_utc.tm_mon + 1,
                tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec, static_cast<int>(frac));
  return buf;
}

// The item length is the byte size of the compact payload that follows it. event_id is copied only
// when the event has one, and sent_at is added only when given. Every line ends with a newline.
std::string make_envelope(const Json& event, const Dsn& dsn, std::string_view sdk_name, std::string_view sdk_version,
                          std::optional<clock::SystemTime> sent_at) {
  Json header = Json::object();
  if (event.contains("event_id")) header["event_id"] = event["event_id"];
  header["dsn"] = dsn.text;
  header["sdk"] = {{"name", std::string(sdk_name)}, {"version", std::string(sdk_version)}};
  if (sent_at) header["sent_at"] = rfc3339(*sent_at);
  std::string payload = dump_compact(event);
  Json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return dump_compact(header) + "\n" + dump_compact(item) + "\n" + payload + "\n";
}

}  // namespace halvi::sentry
