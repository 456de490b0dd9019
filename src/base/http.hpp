// The program's own web requests (error reports, print records) go through
// this small libcurl client: TLS verification on, http and https only, no
// redirects followed, one easy handle per request so it is safe to share
// between threads.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace halvi {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case, in the order received
  std::string body;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(std::string user_agent);
  // The client, or the text of why libcurl could not be set up.
  static Result<std::shared_ptr<HttpClient>> create(std::string user_agent);

  const std::string& user_agent() const { return user_agent_; }

  // POSTs `body` to `url`. Any HTTP status is a response; only transport
  // failures (no connection, time-out, TLS, cancel) are errors. `timeout`
  // bounds the whole exchange. When `cancel` becomes true the request is
  // abandoned within about 100 ms.
  Result<HttpResponse> post(const std::string& url, const HttpHeaders& headers, std::string body,
                            std::chrono::milliseconds timeout, const std::atomic<bool>* cancel = nullptr) const;

 private:
  std::string user_agent_;
};

}  // namespace halvi
