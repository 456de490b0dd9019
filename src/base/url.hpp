// URL parsing and serialisation by the WHATWG URL Standard, the same rules a
// browser applies. The program's trust decisions rest on this parser: an
// address must be read here exactly as the web view reads it, or a crafted
// address could look like the vendor's site to one and not to the other.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace halvi::url {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  // The serialised host: a lower-case ASCII domain, an IPv4 address in dotted
  // decimal, an IPv6 address in brackets, an opaque host, or empty.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // never the scheme's default port
  std::vector<std::string> path;      // segments; unused with an opaque path
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path.has_value(); }

  // The serialisation, as a browser's `href`.
  std::string href() const;
  // The accessors of a browser's URL object.
  std::string protocol() const;   // "https:"
  std::string host_port() const;  // `host`: hostname and port
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."
  // The serialised origin: "scheme://host[:port]", or "null" for an opaque one.
  std::string origin() const;
};

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Parses `input` (UTF-8; invalid sequences read as U+FFFD), relative to
// `base` when given. The error text says what is wrong, for a person.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// Whether the serialised `host` lies under `suffix`, a host suffix of whole
// labels that begins with ".": at least one label stands before it, so
// "pos.auth.example" lies under ".auth.example" and "auth.example",
// "xauth.example" and "x..auth.example" do not. A suffix without its leading
// dot (or an empty one) matches no host.
bool host_under_suffix(std::string_view host, std::string_view suffix);

// Every %XX with two hex digits becomes its byte; anything else stays as it is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: ASCII letters, digits, '*', '-', '.'
// and '_' stay, a space becomes '+', every other byte becomes %XX.
std::string form_urlencode(std::string_view text);
// The name/value pairs of a form-encoded text ('+' is a space, %XX a byte,
// invalid UTF-8 becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

}  // namespace halvi::url
