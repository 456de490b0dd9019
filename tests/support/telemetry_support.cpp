/*
 * Test doubles for telemetry. parse_envelope splits an envelope into its header, item and event
 * lines. RecordingTransport records each envelope passed to its transport function and answers
 * with a settable response. ManualSteadyClock replaces the steady clock with a time that moves
 * only through set and advance.
 */
#include "telemetry_support.hpp"

namespace halvi::testing {

ParsedEnvelope parse_envelope(std::string_view text) {
  ParsedEnvelope out;
  std::string_view lines[3];
  // Takes the first three newline-separated lines; missing lines stay empty, and text after the
  // third is ignored.
  for (auto& line : lines) {
    auto nl = text.find('\n');
    line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  out.header = parse_or_discarded(lines[0]);
  out.item = parse_or_discarded(lines[1]);
  out.payload = std::string(lines[2]);
  out.event = parse_or_discarded(lines[2]);
  return out;
}

std::function<HttpResponse(const std::string&)> RecordingTransport::transport() {
  // The lambda captures this, so the RecordingTransport must outlive the returned function.
  return [this](const std::string& envelope) {
    std::lock_guard lock(mutex_);
    envelopes_.push_back(envelope);
    return response_;
  };
}

std::vector<std::string> RecordingTransport::envelopes() const {
  std::lock_guard lock(mutex_);
  return envelopes_;
}

std::vector<Json> RecordingTransport::events() const {
  std::vector<Json> out;
  for (const auto& e : envelopes()) out.push_back(parse_envelope(e).event);
  return out;
}

void RecordingTransport::set_response(HttpResponse response) {
  std::lock_guard lock(mutex_);
  response_ = std::move(response);
}

ManualSteadyClock::ManualSteadyClock() : start_(std::chrono::steady_clock::now()), now_(start_) {
  // Time starts at the real current time and moves only through set and advance; the destructor
  // hands back an empty function.
  clock::set_steady_clock([this] { return now(); });
}

ManualSteadyClock::~ManualSteadyClock() { clock::set_steady_clock({}); }

clock::SteadyTime ManualSteadyClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualSteadyClock::set(clock::SteadyTime t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void ManualSteadyClock::advance(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

}  // namespace halvi::testing
