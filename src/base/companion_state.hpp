// What the program has done: today's counters, each printer's last outcome
// and the time of the last order message. Printing and the order connection
// write it; the status document reads it.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "clock.hpp"
#include "sync.hpp"

namespace halvi {

struct DailyStats {
  std::string day;  // local date "%Y-%m-%d"; empty at start
  std::uint32_t orders = 0;
  std::uint32_t printed = 0;
  std::uint32_t failed = 0;
};

// The last outcome of one printer.
struct PrinterResult {
  std::string name;   // "{host}:{port}", the system printer's name, or "Default printer"
  std::string error;  // empty on success, else the first 120 characters of the error
  std::string kind;   // "network" or "system"
  clock::SystemTime at{};
  bool ok = false;
};

// Result key ("net:...", "sys:..." lower-cased) to the printer's last result.
using LastResultMap = std::map<std::string, PrinterResult, std::less<>>;

struct CompanionState {
  Locked<DailyStats> stats;
  Locked<LastResultMap> results;
  Locked<std::optional<clock::SystemTime>> last_message_at;
};

namespace companion {

// The local date of `when` in the computer's time zone, "%Y-%m-%d".
std::string local_date(clock::SystemTime when);

// The only way to today's counters: the held lock, rolled over to today.
Locked<DailyStats>::Guard lock_today_stats(CompanionState& state);

}  // namespace companion
}  // namespace halvi
