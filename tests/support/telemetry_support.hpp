// Helpers for the error-report tests: reading envelopes back, a recording
// transport, and a monotonic clock the test moves by hand.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "http.hpp"
#include "json.hpp"

namespace halvi::testing {

struct ParsedEnvelope {
  Json header;
  Json item;
  std::string payload;
  Json event;  // discarded when the payload is not JSON
};

// Splits an envelope of one event item into its three lines; the lines
// are returned empty when missing.
ParsedEnvelope parse_envelope(std::string_view text);

// Stands in for the HTTP transport: keeps every envelope, answers `response`.
class RecordingTransport {
 public:
  std::function<HttpResponse(const std::string&)> transport();
  std::vector<std::string> envelopes() const;
  std::vector<Json> events() const;
  void set_response(HttpResponse response);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> envelopes_;
  HttpResponse response_{200, {}, "{}"};
};

// Replaces clock::steady_now while it lives; starts at the real time.
class ManualSteadyClock {
 public:
  ManualSteadyClock();
  ~ManualSteadyClock();
  ManualSteadyClock(const ManualSteadyClock&) = delete;
  ManualSteadyClock& operator=(const ManualSteadyClock&) = delete;

  clock::SteadyTime start() const { return start_; }
  clock::SteadyTime now() const;
  void set(clock::SteadyTime t);
  void advance(std::chrono::steady_clock::duration d);

 private:
  clock::SteadyTime start_;
  mutable std::mutex mutex_;
  clock::SteadyTime now_;
};

}  // namespace halvi::testing
