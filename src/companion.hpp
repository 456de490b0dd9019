// The companion state: today's counters, last printer results, and the time
// of the last order message. Read by the status document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "json.hpp"
#include "print_types.hpp"
#include "result.hpp"
#include "runtime.hpp"
#include "sync.hpp"

namespace halvi {

struct App;
namespace shell {
class Webview;
}

struct DailyStats {
  std::string day;  // local date "%Y-%m-%d"; empty at start
  std::uint32_t orders = 0;
  std::uint32_t printed = 0;
  std::uint32_t failed = 0;
};

struct CompanionState {
  Locked<DailyStats> stats;
  Locked<LastResultMap> results;
  Locked<std::optional<clock::SystemTime>> last_message_at;
};

namespace companion {

// The local date of `when` in the computer's time zone, "%Y-%m-%d".
std::string local_date(clock::SystemTime when);

// RFC 3339 local date and time with the local offset ("+02:00", never "Z"),
// seconds always, a fraction only when not zero (3, 6 or 9 digits).
std::string rfc3339_local(clock::SystemTime when);

// The only way to today's counters: the held lock, rolled over to today.
Locked<DailyStats>::Guard lock_today_stats(CompanionState& state);

// One printer of the status document.
Json printer_entry(std::string_view name, std::string_view kind, bool is_default,
                   const std::optional<PrinterResult>& result);

// The status document for the POS's companion page; "not allowed" for a
// caller that is not a trusted page.
Task<Result<Json>> status(std::shared_ptr<App> app, std::shared_ptr<shell::Webview> caller);

}  // namespace companion
}  // namespace halvi
