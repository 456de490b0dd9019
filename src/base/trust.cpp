#include "trust.hpp"

#include "halvi/build_config.hpp"

namespace halvi {

bool is_trusted_url(const url::Url& address) {
  if (address.scheme != "https" || !address.host) return false;
  const std::string& host = *address.host;
  constexpr std::string_view domain = build::vendor_domain;
  if (host == domain) return true;
  // A sub-domain: the domain with a dot before it. "evilhalvi.example" and
  // "halvi.example." are other hosts.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_trusted_url_text(std::string_view address) {
  auto parsed = url::parse(address);
  return parsed && is_trusted_url(*parsed);
}

std::optional<std::string> trusted_origin(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed || !is_trusted_url(*parsed)) return std::nullopt;
  return parsed->origin();
}

}  // namespace halvi
