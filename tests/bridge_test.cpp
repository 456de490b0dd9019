#include "bridge.hpp"
#include "trust.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "emitted.hpp"
#include "fake_shell.hpp"
#include "halvi/build_config.hpp"
#include "sandbox.hpp"

namespace halvi {
namespace {

using testing::FakeShell;
using testing::LogCapture;
using testing::Sandbox;

const std::string domain(build::vendor_domain);

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The full-width form of an ASCII text (U+FF01..U+FF5E), which IDNA maps
// back to ASCII.
std::string full_width(std::string_view s) {
  std::string out;
  for (char ch : s) {
    char32_t c = 0xFF00 + static_cast<unsigned char>(ch) - 0x20;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Trusted origin

TEST(TrustedUrl, Rule) {
  struct Case {
    std::string address;
    bool trusted;
  };
  const std::string fw_dot = "\xEF\xBC\x8E";           // U+FF0E FULLWIDTH FULL STOP
  const std::string ideographic_dot = "\xE3\x80\x82";  // U+3002
  const Case cases[] = {
      {"https://" + domain + "/", true},
      {"https://" + domain, true},
      {"https://" + domain + ":8443/pos", true},
      {"https://" + domain + ":443/", true},
      {"http://" + domain + "/", false},
      {"http://" + domain + ":443/", false},
      {"wss://" + domain + "/", false},
      {"ftp://" + domain + "/", false},
      {"https://pos." + domain + "/", true},
      {"https://a.b.c." + domain + "/x?y#z", true},
      {"https://" + domain + "./", false},
      {"https://pos." + domain + "./", false},
      {"https://evil" + domain + "/", false},
      {"https://pos-" + domain + "/", false},
      {"https://" + domain + ".evil.test/", false},
      {"https://" + domain + "evil/", false},
      {"https://" + upper(domain) + "/", true},
      {"HTTPS://POS." + upper(domain) + "/", true},
      {"https://user:pass@" + domain + "/", true},
      {"https://user:pass@pos." + domain + ":1/", true},
      {"https://" + domain + "@evil.test/", false},
      {"https://" + domain + ":443@evil.test/", false},
      {"https://evil.test#." + domain, false},
      {"https://evil.test?." + domain, false},
      {"https://evil.test\\." + domain, false},
      {"https://evil.test/." + domain, false},
      {"https://" + full_width(domain) + "/", true},
      {"https://" + full_width("pos." + domain) + "/", true},
      {"https://pos" + ideographic_dot + domain + "/", true},
      {"https://pos" + fw_dot + domain + "/", true},
      {"https://pos." + domain + ideographic_dot + "/", false},
      {"https://caf\xC3\xA9." + domain + "/", true},
      {"https://%70os%2e" + domain + "/", true},
      {"https://pos." + domain + "%2e/", false},
      {"https://evil%2e" + domain + "%00/", false},
      {"  https://" + domain + "/\t", true},
      {"https://127.0.0.1/", false},
      {"https://0x7f.1/", false},
      {"https://2130706433/", false},
      {"https://[::1]/", false},
      {"file:///" + domain, false},
      {"file://" + domain + "/", false},
      {"halvi://localhost/index.html", false},
      {"javascript:location='https://" + domain + "/'", false},
      {"//" + domain + "/", false},
      {domain, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_url_text(c.address), c.trusted) << c.address;
    if (auto parsed = url::parse(c.address)) {
      EXPECT_EQ(is_trusted_url(*parsed), c.trusted) << c.address;
    }
  }
}

TEST(TrustedUrl, ParsedAddressesFromElsewhere) {
  // A record built by hand is judged on its scheme and host alone.
  url::Url u;
  u.scheme = "https";
  EXPECT_FALSE(is_trusted_url(u));  // no host
  u.host = domain;
  EXPECT_TRUE(is_trusted_url(u));
  u.host = "";
  EXPECT_FALSE(is_trusted_url(u));
  u.host = "." + domain;
  EXPECT_TRUE(is_trusted_url(u));  // longer than the domain, ends with "." and the domain
  u.host = "x" + domain;
  EXPECT_FALSE(is_trusted_url(u));
  u.host = domain;
  u.scheme = "HTTPS";
  EXPECT_FALSE(is_trusted_url(u));  // the parser lower-cases; upper case is not its output
}

TEST(RequireTrustedCaller, CurrentAddressDecides) {
  FakeShell shell;
  auto view = shell.add_window("main", "https://pos." + domain + "/");
  EXPECT_TRUE(require_trusted_caller(*view).ok());

  struct Case {
    std::string address;
    bool url_fails;
  };
  const Case refused[] = {
      {"halvi://localhost/index.html", false},
      {"https://evil.test/", false},
      {"http://pos." + domain + "/", false},
      {"not a url", false},
      {"", false},
      {"https://pos." + domain + "/", true},
  };
  for (const auto& c : refused) {
    view->set_url(c.address);
    view->fail_url(c.url_fails);
    auto st = require_trusted_caller(*view);
    ASSERT_FALSE(st.ok()) << c.address;
    EXPECT_EQ(st.error(), "not allowed");
  }
}

// ---------------------------------------------------------------------------
// Page emission

TEST(EmissionScript, ExactText) {
  struct Case {
    std::string channel;
    Json payload;
    std::string args;  // the receiver's three arguments: origin, channel, payload text
  };
  const std::string origin = "https://pos." + domain + ":8443";
  const std::string o = "\"" + origin + "\",";
  const Case cases[] = {
      {"printContentResponse", Json{{"ok", true}}, o + R"("printContentResponse","{\"ok\":true}")"},
      {"systemlogs", Json(nullptr), o + R"("systemlogs","null")"},
      {"a\"b\\c", Json("x"), o + R"("a\"b\\c","\"x\"")"},
      {"line\nbreak\r\t\b\f", Json(1), o + R"("line\nbreak\r\t\b\f","1")"},
      {std::string("\x01\x1f\x00", 3), Json::array(), o + R"("\u0001\u001f\u0000","[]")"},
      // U+2028 and U+2029 are escaped: the text is a JavaScript string literal.
      {"/\x7F\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9", Json("</script>\xE2\x80\xA8"),
       o + "\"/\x7F\\u2028\\u2029\xC3\xA9\",\"\\\"</script>\\u2028\\\"\""},
      // Keys in byte order at every depth, whatever the order of building.
      {"c", Json::parse(R"({"z":1,"a":{"y":[1,2.5,"s"],"b":null},"B":false})"),
       o + R"("c","{\"B\":false,\"a\":{\"b\":null,\"y\":[1,2.5,\"s\"]},\"z\":1}")"},
  };
  for (const auto& c : cases) {
    std::string script = bridge::emission_script(origin, c.channel, c.payload);
    ASSERT_TRUE(script.ends_with("})(" + c.args + ")")) << script;
    // The page checks its origin and the bridge's receiver before anything.
    EXPECT_TRUE(script.starts_with("(function(o,c,p){if(location.origin!==o||window.__hvBridge!==true)return;"));
  }
}

TEST(EmissionScript, PageReceivesTheChannelAndPayloadUnchanged) {
  const std::string channels[] = {"quote\"d", "two\nlines",
                                  "sep\xE2\x80\xA8"
                                  "arator",
                                  "back\\slash,comma)", std::string("nul\0", 4)};
  for (const auto& channel : channels) {
    // "__proto__" is a key like any other once JSON.parse reads the text.
    Json payload = {{"text", channel}, {"__proto__", {{"polluted", true}}}};
    std::string script = bridge::emission_script("https://" + domain, channel, payload);
    auto read = testing::read_emission(script);
    ASSERT_TRUE(read) << script;
    EXPECT_EQ(read->origin, "https://" + domain);
    EXPECT_EQ(read->channel, channel);
    EXPECT_EQ(read->payload, payload);
    // No raw line break that would end a script line early.
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
  }
}

TEST(ReplyToPage, DeliversOnlyToATrustedPage) {
  FakeShell shell;
  LogCapture logs;
  auto view = shell.add_window("popup-1", "https://pos." + domain + "/order/1");
  const Json payload = {{"id", 7}};
  bridge::reply_to_page(*view, "printContentResponse", payload);
  ASSERT_EQ(view->evals().size(), 1u);
  // Meant for the origin the view showed when it was checked.
  EXPECT_EQ(view->evals()[0], bridge::emission_script("https://pos." + domain, "printContentResponse", payload));

  for (const std::string& address : std::vector<std::string>{"halvi://localhost/settings.html", "https://evil.test/",
                                                             "http://pos." + domain + "/"}) {
    view->set_url(address);
    bridge::reply_to_page(*view, "printContentResponse", payload);
  }
  view->set_url("https://pos." + domain + "/");
  view->fail_url(true);
  bridge::reply_to_page(*view, "printContentResponse", payload);
  EXPECT_EQ(view->evals().size(), 1u);
  EXPECT_EQ(view->eval_attempts(), 1);

  // A refused evaluation is ignored, silently.
  view->fail_url(false);
  view->fail_eval("page is gone");
  bridge::reply_to_page(*view, "printContentResponse", payload);
  EXPECT_EQ(view->eval_attempts(), 2);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ReplyToPage, TrustedPopupOnly) {
  FakeShell shell;
  auto main = shell.add_window("main", "https://pos." + domain + "/");
  auto popup = shell.add_window("popup-2", "https://pos." + domain + "/popup");
  bridge::reply_to_page(*popup, "orderResponse", Json("done"));
  EXPECT_EQ(popup->evals().size(), 1u);
  EXPECT_TRUE(main->evals().empty());
}

TEST(EmitToMain, ChecksTheMainPageAtEachDelivery) {
  Sandbox sandbox;
  FakeShell shell;
  LogCapture logs;
  auto app = testing::make_app(shell, sandbox.folders());
  const Json payload = {{"message", "printed"}};

  bridge::emit_to_main(*app, "systemlogs", payload);  // no main window: nothing, no crash

  auto other = shell.add_window("settings", "https://pos." + domain + "/");
  auto main = shell.add_window("main", "halvi://localhost/index.html");
  bridge::emit_to_main(*app, "systemlogs", payload);  // local start page
  EXPECT_EQ(main->eval_attempts(), 0);

  main->set_url("https://pos." + domain + "/");
  bridge::emit_to_main(*app, "systemlogs", payload);
  ASSERT_EQ(main->evals().size(), 1u);
  EXPECT_EQ(main->evals()[0], bridge::emission_script("https://pos." + domain, "systemlogs", payload));

  main->set_url("https://evil.test/");  // navigated away: dropped, not queued
  bridge::emit_to_main(*app, "systemlogs", payload);
  main->fail_url(true);
  bridge::emit_to_main(*app, "systemlogs", payload);
  main->fail_url(false);
  main->set_url("https://pos." + domain + "/");
  main->fail_eval("refused");
  bridge::emit_to_main(*app, "systemlogs", payload);
  main->fail_eval("");
  bridge::emit_to_main(*app, "systemlogs", Json(2));

  ASSERT_EQ(main->evals().size(), 2u);
  EXPECT_EQ(main->evals()[1], bridge::emission_script("https://pos." + domain, "systemlogs", Json(2)));
  EXPECT_TRUE(other->evals().empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(EmitToMain, FromManyThreads) {
  Sandbox sandbox;
  FakeShell shell;
  auto app = testing::make_app(shell, sandbox.folders());
  auto main = shell.add_window("main", "https://pos." + domain + "/");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    bool trusted = false;
    while (!stop) {
      main->set_url(trusted ? "https://pos." + domain + "/" : "https://evil.test/");
      trusted = !trusted;
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) bridge::emit_to_main(*app, "systemlogs", Json{{"t", t}, {"i", i}});
    });
  for (auto& s : senders) s.join();
  stop = true;
  flipper.join();
  EXPECT_EQ(main->eval_attempts(), static_cast<int>(main->evals().size()));
  EXPECT_LE(main->evals().size(), 2000u);
}

}  // namespace
}  // namespace halvi
