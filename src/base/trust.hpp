// The one rule for which addresses may use the program's powers: scheme
// "https" and a host that is the vendor's domain or one of its sub-domains.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <optional>
#include <string>
#include <string_view>

#include "url.hpp"

namespace halvi {

// Only the parsed scheme and host are looked at. Callable from any thread.
bool is_trusted_url(const url::Url& address);
// Parses `address` with the URL parser and applies is_trusted_url; an
// address that does not parse is not trusted.
bool is_trusted_url_text(std::string_view address);
// The origin of `address` when it is trusted, for work that must name it.
std::optional<std::string> trusted_origin(std::string_view address);

}  // namespace halvi
