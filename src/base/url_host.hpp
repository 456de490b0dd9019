// The host parser of the URL parser: the text of a host becomes the
// serialised host (an ASCII domain by UTS #46, an IPv4 or IPv6 address, an
// opaque host) or the reason it is none. A private header: only url.cpp
// includes it.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <string>
#include <string_view>

#include "result.hpp"

namespace halvi::url {

// The host parser; the result is the serialised host.
Result<std::string> parse_host(std::u32string_view input, bool is_opaque);

}  // namespace halvi::url
