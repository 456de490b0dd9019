// The rate limits an error-reporting server asks for, per data category.
#pragma once
#ifndef HALVI_LAYER_REPORTS
#error "reports/ headers are for the reports layer and those above it, included by name"
#endif

#include <map>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "http.hpp"

namespace halvi::sentry {

// What the server asked us to hold back, per data category, on the monotonic
// clock. Only the "error" category matters to us (events), but every known
// category is kept.
class RateLimits {
 public:
  // Reads X-Sentry-Rate-Limits (any status), else for a 429 Retry-After,
  // else 60 s for a 429.
  void update(const HttpResponse& response, clock::SteadyTime now);
  // Whether data of `category` is held back at `now`.
  bool limited(std::string_view category, clock::SteadyTime now) const;

 private:
  void hold(const std::string& category, clock::SteadyTime until);
  std::map<std::string, clock::SteadyTime> until_;  // "" = every category
};

}  // namespace halvi::sentry
