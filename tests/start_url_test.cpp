/*
 * Checks how custom POS addresses are accepted and how the start address is chosen from the
 * settings. check_custom_url takes raw text and must give back either a normalised href or
 * nothing. start_url combines the pos choice, a machine id and a version into the address the
 * program opens, falling back to the default POS or to the launch address. The launch address's
 * query is checked both as a literal string and by parsing it back with url::parse and
 * url::form_decode.
 */
#include <gtest/gtest.h>

#include <string>

#include "config.hpp"
#include "halvi/build_config.hpp"

namespace halvi {
namespace {

// Both come from the build configuration, so the cases follow whatever vendor domain and default
// POS this build has.
const std::string domain(build::vendor_domain);
const std::string default_pos(build::default_pos_url);

// Sets only the POS choice and the custom address; every other field keeps its default.
Settings with(std::string pos, std::string custom = "") {
  Settings s;
  s.pos = std::move(pos);
  s.customUrl = std::move(custom);
  return s;
}

// Each case pairs raw text with the href it must normalise to, or with nullopt when it must be
// refused. Accepted text loses surrounding spaces and the escaped bytes around it, and gets a
// lower-case scheme and host, no default port 443, resolved dot segments and a percent-encoded
// space in the query. Refused text includes http, hosts that merely end in the domain text with no
// dot before it, the bare domain with a trailing dot, a missing scheme, empty or blank text, and a
// port above 65535.
TEST(CheckCustomUrl, TrimsParsesAndChecksTrust) {
  struct Case {
    std::string text;
    std::optional<std::string> href;
  };
  const Case cases[] = {
      {"https://pos." + domain + "/", "https://pos." + domain + "/"},
      {"  https://pos." + domain + "  ", "https://pos." + domain + "/"},
      {"\xC2\xA0\xE3\x80\x80https://pos." + domain + "/x\xE2\x80\xA8", "https://pos." + domain + "/x"},
      {"HTTPS://POS." + domain + ":443", "https://pos." + domain + "/"},
      {"https://pos." + domain + ":8443/a/../b?x y#z", "https://pos." + domain + ":8443/b?x%20y#z"},
      {"http://pos." + domain + "/", std::nullopt},
      {"https://pos" + domain + "/", std::nullopt},
      {"https://evil" + domain + "/", std::nullopt},
      {"https://" + domain + "./", std::nullopt},
      {"pos." + domain, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://pos." + domain + ":99999/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = config::check_custom_url(c.text);
    // Comparing presence first keeps the expected href from being read when it is empty; a
    // mismatch stops the whole test at the offending text.
    ASSERT_EQ(r.has_value(), c.href.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->href(), *c.href) << c.text;
    }
  }
}

// Only the exact lower-case words beta and custom pick something other than the launch address.
// beta gives the default POS and ignores any custom address. custom gives the checked custom
// address, or the default POS when that address is empty or refused. Any other word, including the
// empty one, a capitalised one or one with a leading space, gives the launch address.
TEST(StartUrl, ChoiceOfPos) {
  const std::string id(64, 'a');
  // Expected launch address: the query carries the fixed 28, the form-encoded shell word, the
  // version and the machine id, in that order.
  const std::string launch = std::string(build::launch_url) +
                             "?electron=28&shell=" + url::form_urlencode(build::shell_word) +
                             "&version=3.1.1&machineId=" + id;
  struct Case {
    Settings settings;
    std::string address;
  };
  const Case cases[] = {
      {with("beta"), default_pos},
      {with("beta", "https://other." + domain + "/"), default_pos},
      {with("custom"), default_pos},
      {with("custom", "  HTTPS://Other." + domain + ":443 "), "https://other." + domain + "/"},
      {with("custom", "http://other." + domain + "/"), default_pos},
      {with("custom", "https://other" + domain + "/"), default_pos},
      {with("custom", "https://evil.test/"), default_pos},
      {with("production"), launch},
      {with(""), launch},
      {with("Beta"), launch},
      {with("CUSTOM", "https://other." + domain + "/"), launch},
      {with(" beta"), launch},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::start_url(c.settings, id, "3.1.1"), c.address) << c.settings.pos << " " << c.settings.customUrl;
}

// Form encoding turns spaces into plus signs and percent-encodes plus, ampersand, equals, slash,
// tilde and non-ASCII bytes, as the second expectation shows for both the version and the machine
// id.
TEST(StartUrl, LaunchAddressQueryIsFormEncoded) {
  const std::string shell = url::form_urlencode(build::shell_word);
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(config::start_url(with("production"), hex, "3.1.1"),
            std::string(build::launch_url) + "?electron=28&shell=" + shell + "&version=3.1.1&machineId=" + hex);
  EXPECT_EQ(config::start_url(with("production"), "id with spaces&x=y/\xC3\xA9~", "3.1.1 beta+1"),
            std::string(build::launch_url) + "?electron=28&shell=" + shell +
                "&version=3.1.1+beta%2B1&machineId=id+with+spaces%26x%3Dy%2F%C3%A9%7E");

  // The result parses, and its query reads back as the four pairs in order.
  auto parsed = url::parse(config::start_url(with("production"), "a b", "1.0"));
  // Reading the result back must restore the four pairs in order, including the space in the
  // machine id.
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(parsed->query.has_value());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      url::form_decode(*parsed->query),
      (Pairs{{"electron", "28"}, {"shell", std::string(build::shell_word)}, {"version", "1.0"}, {"machineId", "a b"}}));
}

}  // namespace
}  // namespace halvi
