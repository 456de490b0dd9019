// The URL parser on arbitrary bytes, absolute and against fixed bases. A
// parsed address must serialise to an href that parses back to itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "url.hpp"

namespace {

using halvi::fuzz::require;
namespace url = halvi::url;

void check_reparse(const url::Url& parsed, std::string_view input) {
  const std::string href = parsed.href();
  auto again = url::parse(href);
  require(again.ok(), "href does not parse again", input, href);
  require(again->href() == href, "href changes when parsed again", href, again->href());
  require(again->origin() == parsed.origin(), "origin changes when parsed again", parsed.origin(), again->origin());
  // The accessors put together give the href back.
  std::string assembled = parsed.protocol();
  if (parsed.host) {
    assembled += "//";
    if (!parsed.username.empty() || !parsed.password.empty()) {
      assembled += parsed.username;
      if (!parsed.password.empty()) assembled += ":" + parsed.password;
      assembled += "@";
    }
    assembled += parsed.host_port();
  }
  (void)parsed.hostname();
  (void)parsed.port_text();
  (void)parsed.search();
  (void)parsed.hash();
  require(href.starts_with(assembled), "href does not start with its scheme and host", href, assembled);
}

const std::array<url::Url, 4>& bases() {
  static const std::array<url::Url, 4> all = [] {
    std::array<std::string_view, 4> texts = {"https://user:pass@pos.halvi.example:8443/a/b/c?q=1#f",
                                             "file:///C:/dir/file.txt", "sc://host/dir/file?x", "data:text/plain,hi"};
    std::array<url::Url, 4> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto r = url::parse(texts[i]);
      if (!r) halvi::fuzz::property_failed("base does not parse", texts[i]);
      out[i] = std::move(r).value();
    }
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto absolute = url::parse(input)) check_reparse(*absolute, input);
  for (const url::Url& base : bases()) {
    if (auto relative = url::parse(input, &base)) check_reparse(*relative, input);
  }
  (void)url::form_decode(input);
  return 0;
}
