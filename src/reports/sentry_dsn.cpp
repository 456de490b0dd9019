// Reading a DSN, and the envelope address and auth header it gives.
#include "sentry_dsn.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "number.hpp"

namespace halvi::sentry {

namespace {

// Rejects space, control bytes and DEL. Bytes from 0x80 upward pass.
bool has_bad_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// At most five digits, 1 to 65535, no sign.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // The length check rejects long digit strings before they are parsed.
  if (s.size() > 5) return std::nullopt;
  auto value = number::parse_digits(s, std::numeric_limits<std::uint16_t>::max());
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

Result<Dsn> parse_dsn(std::string_view text) {
  auto bad = [](std::string_view why) { return fail("invalid error-report DSN: " + std::string(why)); };
  if (has_bad_char(text)) return bad("it contains white space or control characters");
  Dsn dsn;
  dsn.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  // The scheme is lower-cased before it is compared, so "HTTPS" is accepted.
  for (char c : text.substr(0, sep)) dsn.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (dsn.scheme != "http" && dsn.scheme != "https") return bad("the scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return bad("it has a query or a fragment");
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("no project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);

  // The last '@' separates the user info from the host, so keys may contain '@'.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return bad("no public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  auto colon = userinfo.find(':');
  dsn.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) dsn.secret_key = std::string(userinfo.substr(colon + 1));
  if (dsn.public_key.empty()) return bad("no public key");

  std::string_view host = hostport;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets. "[]" alone is rejected as no host, and any text
  // after ']' must be ":port".
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("an unclosed IPv6 address");
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the IPv6 address");
      port = after.substr(1);
      if (port.empty()) return bad("an empty port");
    }
    if (host.size() <= 2) return bad("no host");
  } else if (auto pc = hostport.rfind(':'); pc != std::string_view::npos) {
    host = hostport.substr(0, pc);
    port = hostport.substr(pc + 1);
    if (port.empty()) return bad("an empty port");
  }
  if (host.empty()) return bad("no host");
  if (host.find('@') != std::string_view::npos) return bad("an at sign in the host");
  dsn.host = std::string(host);
  if (!port.empty()) {
    auto p = parse_port(port);
    if (!p) return bad("an invalid port");
    dsn.port = *p;
  } else {
    dsn.port = dsn.scheme == "https" ? 443 : 80;
  }

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  // A path that was only slashes becomes empty here and so has no project id.
  if (last == std::string_view::npos || last + 1 >= path.size()) return bad("no project id");
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

std::string Dsn::envelope_url() const {
  // The port is always written, even when it is the scheme's default.
  return scheme + "://" + host + ":" + std::to_string(port) + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const {
  std::string out = "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
  if (!secret_key.empty()) out += ", sentry_secret=" + secret_key;
  return out;
}

}  // namespace halvi::sentry
