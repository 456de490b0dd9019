// Error reports: the process-wide error-report client, throttled reports of
// named kinds, and the scrubbing that every event and breadcrumb passes
// through before it can leave the machine.
#pragma once
#ifndef HALVI_LAYER_REPORTS
#error "reports/ headers are for the reports layer and those above it, included by name"
#endif

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json.hpp"
#include "result.hpp"
#include "sentry.hpp"

namespace halvi::telemetry {

// At most one report of a kind in this interval (monotonic clock).
inline constexpr std::chrono::seconds report_interval{600};
// The query key under which the POS carries its authentication key.
inline constexpr std::string_view filter_key = "halviAuthKey=";
inline constexpr std::string_view filter_mark = "[Filtered]";
inline constexpr std::string_view token_mark = "[jwt]";

// Sets up the process-wide client (replacing one set up before). An empty
// DSN gives a disabled client that drops everything; an invalid DSN is an
// error and leaves no client. Sends crash reports left by an earlier run.
Status init(sentry::Options options);

// Whether reports can go anywhere (a client with a DSN).
bool enabled();
// The process-wide client, for events beyond `report` (null before init).
std::shared_ptr<sentry::Client> client();

// The report user: only an id, the machine id.
void set_user(std::string_view id);
// A process-wide tag, on every report from now on (crash reports included).
void set_tag(std::string_view key, std::string_view value);
void add_breadcrumb(std::string_view category, std::string_view message, sentry::Level level = sentry::Level::info);

// Sends one warning-level message of `kind`, at most once per
// report_interval per kind; tags "kind" and, when given, `extra_tag`. Never
// waits on the network, never fails towards the caller, logs nothing.
void report(std::string_view kind, std::string_view message,
            std::optional<std::pair<std::string, std::string>> extra_tag = std::nullopt);

// Sends what is queued within the client's shutdown wait (2 s), then
// stops the client; reports after this are dropped.
void close();

// Replaces the value of every "halviAuthKey=" by "[Filtered]", then every
// token-shaped piece (three dot-separated parts of the token alphabet, over
// 40 bytes) by "[jwt]". Two linear passes.
std::string scrub(std::string_view text);
// One piece of the token pass: "[jwt]" plus its trailing separators when the
// rest qualifies, else the piece unchanged.
std::string redact_jwt(std::string_view piece);

// The client's hooks: scrub the message, exception values and request data
// of an event, and the message and data of a breadcrumb. Always keep it.
Json before_send(Json event);
Json before_breadcrumb(Json breadcrumb);

// Tests only: forget when each kind was last reported.
void reset_report_times();

}  // namespace halvi::telemetry
