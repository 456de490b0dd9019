#include "url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json.hpp"

namespace halvi::url {
namespace {

// ---------------------------------------------------------------------------
// The web-platform-tests URL parsing data, every case.

// The data lives in the shared folder beside the checkout; a checkout
// without it gets a failure that names the missing file.
const char* const wpt_file = HALVI_SHARED_DIR "/testdata/url/urltestdata.json";

Result<Json> load_wpt() {
  std::ifstream in(wpt_file, std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + wpt_file + " (the shared folder beside the checkout)");
  std::stringstream s;
  s << in.rdbuf();
  Json data = Json::parse(s.str(), nullptr, false);
  if (data.is_discarded()) return fail(std::string(wpt_file) + " is not JSON");
  return data;
}

// What one case gets wrong, or "" when it passes.
std::string check_case(const Json& t) {
  const auto input = t.at("input").get<std::string>();
  std::optional<Url> base;
  if (!t.at("base").is_null()) {
    auto b = parse(t.at("base").get<std::string>());
    if (!b) return "base does not parse: " + b.error();
    base = *b;
  }
  auto r = parse(input, base ? &*base : nullptr);
  if (t.value("failure", false)) return r ? "parsed as " + r->href() : "";
  if (!r) return "failed: " + r.error();
  std::string wrong;
  auto expect = [&](const char* key, const std::string& got) {
    if (!t.contains(key)) return;
    auto want = t.at(key).get<std::string>();
    if (want != got) wrong += std::string(key) + " '" + got + "' != '" + want + "'; ";
  };
  expect("href", r->href());
  expect("protocol", r->protocol());
  expect("username", r->username);
  expect("password", r->password);
  expect("host", r->host_port());
  expect("hostname", r->hostname());
  expect("port", r->port_text());
  expect("pathname", r->pathname());
  expect("search", r->search());
  expect("hash", r->hash());
  expect("origin", r->origin());
  return wrong;
}

// Inputs (all with a null base) known to differ from the data, with the
// reason. A case that starts passing, or a new failure, fails the test.
const std::map<std::string, std::string>& expected_failures() {
  // Newer data, following a proposed change to the URL Standard, skips IDNA
  // for all-ASCII domains and keeps an "xn--" label that does not decode as it
  // stands. WebKit, which loads the pages, reads those hosts as the parser
  // does: through IDNA, which refuses them.
  static const std::string ascii_without_idna =
      "all-ASCII host kept without IDNA by newer data; refused here as by WebKit";
  static const std::map<std::string, std::string> known = {
      {"http://a.b.c.xn--pokxncvks", ascii_without_idna},
      {"http://10.0.0.xn--pokxncvks", ascii_without_idna},
      {"http://a.b.c.XN--pokxncvks", ascii_without_idna},
      {"http://a.b.c.Xn--pokxncvks", ascii_without_idna},
      {"http://10.0.0.XN--pokxncvks", ascii_without_idna},
      {"http://10.0.0.xN--pokxncvks", ascii_without_idna},
      {"file://xn--/p", ascii_without_idna},
      {"https://xn--/", ascii_without_idna},
  };
  return known;
}

TEST(UrlConformance, WebPlatformTests) {
  auto loaded = load_wpt();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const Json& data = *loaded;
  ASSERT_TRUE(data.is_array());
  int cases = 0;
  int passed = 0;
  const auto& known = expected_failures();
  std::set<std::string> known_seen;
  for (const auto& t : data) {
    if (!t.is_object()) continue;
    ++cases;
    const auto input = t.at("input").get<std::string>();
    std::string wrong = check_case(t);
    bool expected_to_fail = t.at("base").is_null() && known.count(input) != 0;
    if (wrong.empty()) ++passed;
    if (expected_to_fail) {
      known_seen.insert(input);
      EXPECT_FALSE(wrong.empty()) << "now passes, take it off the list: " << json_quote(input);
    } else {
      EXPECT_TRUE(wrong.empty()) << "input " << json_quote(input) << ": " << wrong;
    }
  }
  std::cout << "WPT URL cases: " << passed << " of " << cases << " pass\n";
  EXPECT_EQ(cases, 891);
  EXPECT_EQ(known_seen.size(), known.size()) << "an expected failure is no longer in the data";
  EXPECT_GE(passed, 873);
}

// ---------------------------------------------------------------------------
// Behaviour the program relies on beyond the data

TEST(Url, ErrorTextsDescribeTheProblem) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"halvi.example/x", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://halvi.example:65536/", "invalid port number"},
      {"https://halvi.example:99999999999999999999999/", "invalid port number"},
      {"https://halvi.example:8o/", "invalid port number"},
      {"https://halvi .example/", "invalid domain character"},
      {"https://halvi%2fexample/", "invalid domain character"},
      {"https://[1::2::3]/", "invalid IPv6 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://0x100000000/", "invalid IPv4 address"},
      {"https://user@/", "missing host after the credentials"},
      {"https:///", "missing host"},
      {"https://xn--a.example/", "invalid international domain name"},
      {"https://\xE2\x80\x8D/", "invalid international domain name"},
      {"https://\xC2\xAD/", "empty host"},
      {"foo://a<b/", "invalid host character"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_FALSE(r.ok()) << c.input << " parsed as " << r->href();
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(Url, AccessorsOfAFullAddress) {
  auto r = parse("  HTTPS://Us%65r:p%40ss@WWW.Halvi.Example:8443/a/./b/../c?x=1 2#frag ment\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->scheme, "https");
  EXPECT_EQ(r->username, "Us%65r");
  EXPECT_EQ(r->password, "p%40ss");
  EXPECT_EQ(r->host, "www.halvi.example");
  EXPECT_EQ(r->port, 8443);
  EXPECT_EQ(r->pathname(), "/a/c");
  EXPECT_EQ(r->search(), "?x=1%202");
  EXPECT_EQ(r->hash(), "#frag%20ment");
  EXPECT_EQ(r->origin(), "https://www.halvi.example:8443");
  EXPECT_EQ(r->host_port(), "www.halvi.example:8443");
  EXPECT_EQ(r->href(), "https://Us%65r:p%40ss@www.halvi.example:8443/a/c?x=1%202#frag%20ment");
  EXPECT_TRUE(r->is_special());
  EXPECT_FALSE(r->has_opaque_path());

  auto opaque = parse("mailto:Someone@Example.COM?subject=Hi");
  ASSERT_TRUE(opaque.ok());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_EQ(opaque->pathname(), "Someone@Example.COM");
  EXPECT_EQ(opaque->origin(), "null");
}

TEST(Url, HostForms) {
  // Every spelling of one host serialises the same way.
  struct Case {
    const char* input;
    const char* host;
  };
  const Case cases[] = {
      {"https://HALVI.EXAMPLE/", "halvi.example"},
      {"https://\xEF\xBD\x88\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x96\xEF\xBD\x89\xEF\xBC\x8E"
       "\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85/",
       "halvi.example"},  // full-width letters and dot
      {"https://halvi\xE3\x80\x82"
       "example/",
       "halvi.example"},  // ideographic full stop
      {"https://%68alvi.example/", "halvi.example"},
      {"https://fa\xC3\x9F.example/", "xn--fa-hia.example"},  // non-transitional: sharp s stays
      {"https://0x7f.1/", "127.0.0.1"},
      {"https://017700000001/", "127.0.0.1"},
      {"https://2130706433/", "127.0.0.1"},
      {"https://127.1/", "127.0.0.1"},
      {"https://127.0.0.1./", "127.0.0.1"},
      {"https://[0:0:0:0:0:FFFF:7F00:1]/", "[::ffff:7f00:1]"},
      {"https://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
      {"https://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"https://a-.example/", "a-.example"},  // no hyphen rules
      {"https://a..example/", "a..example"},  // no DNS length rules
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
    EXPECT_EQ(r->host, c.host) << c.input;
  }
}

TEST(Url, HostsUnderASuffixMatchAtALabelBoundary) {
  struct Case {
    const char* host;
    const char* suffix;
    bool under;
  };
  const Case cases[] = {
      {"pos.auth.halvi-id.example", ".auth.halvi-id.example", true},
      {"a.b.auth.halvi-id.example", ".auth.halvi-id.example", true},
      {"auth.halvi-id.example", ".auth.halvi-id.example", false},   // the suffix's own host
      {".auth.halvi-id.example", ".auth.halvi-id.example", false},  // no label before it
      {"x..auth.halvi-id.example", ".auth.halvi-id.example", false},
      {"xauth.halvi-id.example", ".auth.halvi-id.example", false},
      {"pos.auth.halvi-id.example.evil.test", ".auth.halvi-id.example", false},
      {"pos.auth.halvi-id.example.", ".auth.halvi-id.example", false},
      // A suffix without its leading dot would match in the middle of a label.
      {"pos.halvi.example", "lvi.example", false},
      {"pos.halvi.example", "halvi.example", false},
      {"pos.halvi.example", "example", false},
      {"pos.halvi.example", ".example", true},
      {"pos.halvi.example", ".lvi.example", false},
      {"pos.halvi.example", "", false},
      {"pos.halvi.example", ".", false},
      {"pos..example", "..example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_under_suffix(c.host, c.suffix), c.under) << c.host << " " << c.suffix;
}

TEST(Url, RelativeResolution) {
  auto base = parse("https://pos.halvi.example/a/b/c?q#f");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"d", "https://pos.halvi.example/a/b/d"},
      {"../d", "https://pos.halvi.example/a/d"},
      {"/d", "https://pos.halvi.example/d"},
      {"?x", "https://pos.halvi.example/a/b/c?x"},
      {"#g", "https://pos.halvi.example/a/b/c?q#g"},
      {"", "https://pos.halvi.example/a/b/c?q"},
      {"//other.example/p", "https://other.example/p"},
      {"\\\\other.example\\p", "https://other.example/p"},
      {"%2e%2E/%2e/x", "https://pos.halvi.example/a/x"},
      {"https:d", "https://pos.halvi.example/a/b/d"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input, &*base);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
    EXPECT_EQ(r->href(), c.href) << c.input;
  }
}

TEST(Url, InvalidUtf8ReadsAsReplacementCharacter) {
  auto r = parse("https://halvi.example/\xFF\xE2\x82?\xC0");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->pathname(), "/%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(r->search(), "?%EF%BF%BD");
  EXPECT_FALSE(parse("https://halvi\xFF.example/").ok());
  EXPECT_FALSE(parse("https://halvi%FF.example/").ok());
}

TEST(UrlForm, Encode) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"aZ09*-._", "aZ09*-._"},
      {"a b", "a+b"},
      {"3.1.1", "3.1.1"},
      {"a&b=c+d/e?f#g%h~!'()", "a%26b%3Dc%2Bd%2Fe%3Ff%23g%25h%7E%21%27%28%29"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
}

TEST(UrlForm, Decode) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_decode(""), Pairs{});
  EXPECT_EQ(form_decode("a=1&b=2"), (Pairs{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(form_decode("&&a&=x&b=c=d&"), (Pairs{{"a", ""}, {"", "x"}, {"b", "c=d"}}));
  EXPECT_EQ(form_decode("a+b=c%20d%2B"), (Pairs{{"a b", "c d+"}}));
  EXPECT_EQ(form_decode("x=%zz%4"), (Pairs{{"x", "%zz%4"}}));
  EXPECT_EQ(form_decode("x=%C3%A9%FF"), (Pairs{{"x", "\xC3\xA9\xEF\xBF\xBD"}}));
  // What form_urlencode writes reads back.
  const std::string text =
      "m\xC3\xA4"
      "chine id &=+%";
  EXPECT_EQ(form_decode("k=" + form_urlencode(text)), (Pairs{{"k", text}}));
}

// ---------------------------------------------------------------------------
// Hostile input: no crash, no hang, and what parses reads back the same.

TEST(UrlHostile, LargeAndRepetitiveInputs) {
  const std::string big(1 << 20, 'a');
  std::vector<std::string> inputs = {
      "https://" + big + ".example/",
      "https://halvi.example/" + big,
      "https://" + std::string(100000, '@') + "halvi.example/",
      "https://halvi.example/" +
          [] {
            std::string s;
            for (int i = 0; i < 100000; ++i) s += "../";
            return s;
          }(),
      "https://halvi.example:" + std::string(100000, '9') + "/",
      "https://0x" + std::string(100000, 'f') + "/",
      "https://" + std::string(100000, '9') + "/",
      "https://1." + std::string(100000, '0') + "/",
      "https://[" + std::string(100000, ':') + "]/",
      "https://[" + std::string(100000, '1') + "]/",
      "https://" + std::string(100000, '.') + "/",
      "https://\xE2\x80\x8D" + big + "/",
      std::string(100000, ':'),
      std::string(100000, '\xFF'),
      "file:" + std::string(100000, '/') + "C|",
      "non-special:" + std::string(100000, ' ') + "#",
  };
  for (const auto& in : inputs) {
    auto r = parse(in);
    if (r) {
      auto again = parse(r->href());
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->href(), r->href());
    }
  }
}

TEST(UrlHostile, RandomInputsReparseToTheSameAddress) {
  // Pieces that steer the parser into its corners.
  const std::vector<std::string> pieces = {"http:",
                                           "https:",
                                           "file:",
                                           "foo:",
                                           "blob:",
                                           "//",
                                           "/",
                                           "\\",
                                           "?",
                                           "#",
                                           "@",
                                           ":",
                                           "[",
                                           "]",
                                           "::",
                                           ".",
                                           "..",
                                           "%2e",
                                           "%",
                                           "%41",
                                           "%zz",
                                           "0x",
                                           "08",
                                           "255",
                                           "4294967296",
                                           "1.2",
                                           "C|",
                                           "c:",
                                           "a",
                                           "Z",
                                           "xn--",
                                           "-",
                                           " ",
                                           "\t",
                                           "\x7F",
                                           std::string(1, '\0'),
                                           "\xC3\xA9",
                                           "\xFF",
                                           "\xE3\x80\x82",
                                           "\xEF\xBC\x8E",
                                           "\xE2\x80\x8D",
                                           "localhost",
                                           "^",
                                           "|",
                                           "'",
                                           "\"",
                                           "<",
                                           "`",
                                           "{",
                                           "%00",
                                           "\xF0\x9F\x98\x80"};
  const std::string bases[] = {"https://h.example/a/b?q#f", "file:///C:/x/y", "foo://h/p", "sc:opaque"};
  std::vector<Url> parsed_bases;
  for (const auto& b : bases) parsed_bases.push_back(parse(b).value());

  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    int count = static_cast<int>(next() % 12);
    for (int k = 0; k < count; ++k) in += pieces[next() % pieces.size()];
    const Url* base = (next() % 3 == 0) ? nullptr : &parsed_bases[next() % parsed_bases.size()];
    auto r = parse(in, base);
    if (!r) continue;
    auto again = parse(r->href());
    ASSERT_TRUE(again.ok()) << json_quote(in) << " gave " << json_quote(r->href()) << ": " << again.error();
    EXPECT_EQ(again->href(), r->href()) << json_quote(in);
  }
}

}  // namespace
}  // namespace halvi::url
