// Waiting in tests: on a condition, never on the clock alone.
#pragma once

#include <chrono>
#include <functional>

namespace halvi::testing {

// Polls `done` until it holds or `timeout` passes; true when it held. The
// time-out only bounds a test that is failing anyway: pick it generously.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// For a test that shows that something does NOT happen: polls `holds` for
// the whole of `span` and is false as soon as it stops holding. A pass only
// means nothing happened within `span`, so each use says what it proves.
bool stays_true(const std::function<bool()>& holds, std::chrono::milliseconds span);

}  // namespace halvi::testing
