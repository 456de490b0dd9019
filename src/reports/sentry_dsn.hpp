// The DSN of a Sentry-protocol error-reporting service: where envelopes go
// and the key that signs them.
#pragma once
#ifndef HALVI_LAYER_REPORTS
#error "reports/ headers are for the reports layer and those above it, included by name"
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace halvi::sentry {

// `{scheme}://{public_key}[:{secret_key}]@{host}[:{port}]{path}/{project_id}`
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;  // optional, deprecated by the protocol
  std::string host;        // IPv6 literals keep their brackets
  std::uint16_t port = 0;  // the scheme's port when none is written
  std::string path;        // "" or "/prefix", no trailing '/'
  std::string project_id;
  std::string text;  // the DSN as given

  // `{scheme}://{host}:{port}{path}/api/{project_id}/envelope/`
  std::string envelope_url() const;
  // The X-Sentry-Auth header value, `client` being "name/version".
  std::string auth_header(std::string_view client) const;
};

// The DSN, or a text saying what is wrong with it.
Result<Dsn> parse_dsn(std::string_view text);

}  // namespace halvi::sentry
