/*
 * Builds the status document that the companion page asks for. It covers the connection state read
 * from the MQTT slot, today's counters, the system printers merged with the remembered print
 * results, and the three switchable features. status checks the caller first, then awaits the
 * printer list, and only after that reads each piece of shared state under its own short lock or
 * as a copy. Every timestamp in the document is written by rfc3339_local.
 */
#include "companion.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "bridge.hpp"
#include "mqtt.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "system_printers.hpp"
#include "unicode.hpp"

#include <cstdio>
#include <ctime>

namespace halvi::companion {

// Splits the time into whole seconds and a non-negative nanosecond part. Example: half a second
// before the epoch gives ns_total -500000000, which divides to secs 0 and ns -500000000, and is
// corrected to secs -1 and ns 500000000.
std::string rfc3339_local(clock::SystemTime when) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  auto secs = ns_total / 1'000'000'000;
  auto ns = ns_total % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // localtime_r also fills tm_gmtoff, which gives the offset printed below.
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (ns != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, "%09ld", static_cast<long>(ns));
    std::string f(frac);
    // Drops trailing zero groups. 120000000 ns prints ".120", 120500000 prints ".120500", and
    // 120500001 keeps all nine digits.
    if (ns % 1'000'000 == 0)
      f.resize(3);
    else if (ns % 1'000 == 0)
      f.resize(6);
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The offset is printed as hours and minutes, and any leftover seconds are dropped. Example:
  // -19800 s gives "-05:30".
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

namespace {

// A pointer to member lets one table read each feature's flag from a settings copy.
struct Feature {
  const char* id;
  bool Settings::*field;
  const char* label;
  const char* description;
};

constexpr Feature features[] = {
    {"autostart", &Settings::autostart, "Start with the computer",
     "Halvi opens in the tray when the computer starts, so orders print before anyone opens it."},
    {"keep-in-tray", &Settings::keepInTray, "Keep printing when the window is closed",
     "Closing the window keeps Halvi running in the tray."},
    {"order-popups", &Settings::orderPopups, "Order window for new online orders",
     "A small window opens on top when a customer places an order."},
};

// A connected snapshot wins. Otherwise a slot that is currently locked counts as "connecting"
// rather than waiting for the lock, and a free slot holding no value counts as "stopped".
Json connection_state(App& app) {
  std::string state;
  if (mqtt::snapshot(app.state->orders.slot).connected) {
    state = "connected";
  } else if (auto guard = app.state->orders.slot.try_lock()) {
    state = (**guard).has_value() ? "connecting" : "stopped";
  } else {
    state = "connecting";
  }
  const char* detail = state == "connected"    ? "Receiving orders and print jobs"
                       : state == "connecting" ? "Reconnecting to the order server"
                                               : "Starts when you sign in to the POS";
  Json last = nullptr;
  // lastMessageAt stays JSON null until a message time has been recorded.
  if (auto at = app.state->companion.last_message_at.copy()) last = rfc3339_local(*at);
  return {{"state", state}, {"detail", detail}, {"lastMessageAt", last}};
}

// Reads COMPUTERNAME. An unset value, invalid UTF-8 or whitespace-only text becomes JSON null.
Json device_name() {
  const char* name = std::getenv("COMPUTERNAME");
  if (name == nullptr) return nullptr;
  std::string value(name);
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) return nullptr;
  if (unicode::trim(value).empty()) return nullptr;
  return value;
}

}  // namespace

// All six keys are always present. Without a result the outcome fields are null, and detail stays
// null when the error text is empty.
Json printer_entry(std::string_view name, std::string_view kind, bool is_default,
                   const std::optional<PrinterResult>& result) {
  Json entry = {{"name", name},          {"kind", kind},      {"isDefault", is_default},
                {"lastResult", nullptr}, {"lastAt", nullptr}, {"detail", nullptr}};
  if (result) {
    entry["lastResult"] = result->ok ? "ok" : "failed";
    entry["lastAt"] = rfc3339_local(result->at);
    if (!result->error.empty()) entry["detail"] = result->error;
  }
  return entry;
}

Task<Result<Json>> status(std::shared_ptr<App> app, std::shared_ptr<shell::Webview> caller) {
  if (auto st = require_trusted_caller(*caller); !st) co_return std::move(st).take_error();

  // Awaited before any lock is taken, so no lock is held across the suspension.
  const std::vector<print::SystemPrinter> printers = co_await print::list_system_printers();

  Json connection = connection_state(*app);

  Json entries = Json::array();
  {
    auto results = app->state->companion.results.lock();
    std::set<std::string> used;
    for (const auto& p : printers) {
      // Results are keyed by "sys:" plus the lowercased name, so a result stored under
      // "sys:office" matches a system printer named "Office".
      std::string key = "sys:" + unicode::to_lower(p.name);
      std::optional<PrinterResult> found;
      if (auto it = results->find(key); it != results->end()) {
        found = it->second;
        used.insert(key);
      }
      entries.push_back(printer_entry(p.name, "system", p.is_default, found));
    }
    // Results that match no current system printer are appended after the system printers, ordered
    // by name. stable_sort keeps the map's key order among equal names.
    std::vector<const PrinterResult*> rest;
    for (const auto& [key, result] : *results)
      if (used.count(key) == 0) rest.push_back(&result);
    std::stable_sort(rest.begin(), rest.end(),
                     [](const PrinterResult* a, const PrinterResult* b) { return a->name < b->name; });
    // These leftover entries are never marked as the default printer.
    for (const PrinterResult* r : rest) entries.push_back(printer_entry(r->name, r->kind, false, *r));
  }

  Json today;
  {
    // The counters are read while the guard returned by lock_today_stats is held.
    auto stats = companion::lock_today_stats(app->state->companion);
    today = {{"orders", stats->orders}, {"printed", stats->printed}, {"failed", stats->failed}};
  }

  Settings settings = app->state->settings.copy();
  Json feature_list = Json::array();
  // actionLabel is "Turn on" for every feature, whatever its current state.
  for (const auto& f : features) {
    feature_list.push_back({{"id", f.id},
                            {"label", f.label},
                            {"state", settings.*(f.field) ? "on" : "off"},
                            {"actionLabel", "Turn on"},
                            {"description", f.description}});
  }

  co_return Json{
      {"app", {{"platform", "desktop"}, {"version", app->context.identity.version_text}, {"device", device_name()}}},
      {"connection", std::move(connection)},
      {"today", std::move(today)},
      {"printers", std::move(entries)},
      {"features", std::move(feature_list)}};
}

}  // namespace halvi::companion
