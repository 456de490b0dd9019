// The build settings compiled into the program keep the rules they carry.
#include <gtest/gtest.h>

#include <string>

#include "bridge.hpp"
#include "halvi/build_config.hpp"
#include "process.hpp"
#include "trust.hpp"
#include "url.hpp"

using namespace halvi;

TEST(BuildSettings, HelpAndSupportPagesLieOnTheVendorDomain) {
  const std::string domain(build::vendor_domain);
  struct Case {
    std::string_view setting;
    std::string path;
    bool apex_only;  // the vendor domain itself, not a host under it
  };
  for (const Case& c :
       {Case{build::help_url, "/docs/", false}, Case{build::support_url, "/support-halvi-client", true}}) {
    SCOPED_TRACE(std::string(c.setting));
    auto parsed = url::parse(c.setting);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->scheme, "https");
    EXPECT_EQ(parsed->pathname(), c.path);
    EXPECT_TRUE(parsed->username.empty() && parsed->password.empty());
    EXPECT_FALSE(parsed->port || parsed->query || parsed->fragment);
    EXPECT_TRUE(is_trusted_url(*parsed));  // https on the domain or a host under it
    if (c.apex_only) {
      EXPECT_EQ(parsed->hostname(), domain);
    }
  }
}

// The same rules stop a configuration made with values that break them, and
// so do sign-in hosts inside the vendor's domain (the sign-in pages may call
// nothing, and the trust rule gives that domain's pages the POS's powers)
// and a sign-in suffix that would match one of its hosts.
TEST(BuildSettings, TheConfigurationRefusesSettingsOffTheirRules) {
  const std::string help_ok = "https://help.halvi.example/docs/";
  const std::string support_ok = "https://halvi.example/support-halvi-client";
  const std::string sign_in_ok = "accounts.halvi-id.example;login.halvi-id.example";
  const std::string suffix_ok = ".auth.halvi-id.example";
  struct Case {
    std::string help, support;
    bool accepted;
    std::string sign_in_hosts = "accounts.halvi-id.example;login.halvi-id.example";
    std::string sign_in_suffix = ".auth.halvi-id.example";
  };
  const std::vector<Case> cases = {
      {help_ok, support_ok, true},
      {"https://halvi.example/docs/", support_ok, true},
      {"https://a.b.halvi.example/docs/", support_ok, true},
      {"http://help.halvi.example/docs/", support_ok, false},
      {"https://help.halvi.example/", support_ok, false},
      {"https://help.halvi.example/docs", support_ok, false},
      {"https://help.halvi.example/docs/?q=1", support_ok, false},
      {"https://helphalvi.example/docs/", support_ok, false},
      {"https://halvi.example.evil.test/docs/", support_ok, false},
      {"https://help.halvi.example:8443/docs/", support_ok, false},
      {help_ok, "https://support.halvi.example/support-halvi-client", false},
      {help_ok, "https://halvi.example/support-halvi-client/", false},
      {help_ok, "https://halvi.example/", false},
      {help_ok, "http://halvi.example/support-halvi-client", false},
      {help_ok, support_ok, true, "login.example;halvi.example.test", ".auth.otherhalvi.example"},
      {help_ok, support_ok, false, "accounts.halvi.example", suffix_ok},
      {help_ok, support_ok, false, "login.example;halvi.example", suffix_ok},
      {help_ok, support_ok, false, "Login.HALVI.example", suffix_ok},
      {help_ok, support_ok, false, sign_in_ok, ".auth.halvi.example"},
      // The suffix matches at a label boundary only: "." and whole
      // lower-case labels, none that the vendor's hosts end with.
      {help_ok, support_ok, true, sign_in_ok, ".lvi.example"},
      {help_ok, support_ok, true, sign_in_ok, ".halvi-id.example"},
      {help_ok, support_ok, true, sign_in_ok, ""},
      {help_ok, support_ok, false, sign_in_ok, ".example"},
      {help_ok, support_ok, false, sign_in_ok, "example"},
      {help_ok, support_ok, false, sign_in_ok, "lvi.example"},
      {help_ok, support_ok, false, sign_in_ok, "auth.halvi-id.example"},
      {help_ok, support_ok, false, sign_in_ok, ".halvi.example"},
      {help_ok, support_ok, false, sign_in_ok, ".Auth.halvi-id.example"},
      {help_ok, support_ok, false, sign_in_ok, ".auth..halvi-id.example"},
      {help_ok, support_ok, false, sign_in_ok, ".auth.halvi-id.example."},
      {help_ok, support_ok, false, sign_in_ok, "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.help + " " + c.support + " " + c.sign_in_hosts + " " + c.sign_in_suffix);
    process::Spec spec;
    spec.argv = {HALVI_CMAKE_COMMAND,
                 "-DHALVI_VENDOR_DOMAIN=halvi.example",
                 "-DHALVI_DEFAULT_POS_URL=https://pos.halvi.example/",
                 "-DHALVI_LAUNCH_URL=https://app.halvi.example/launch",
                 "-DHALVI_HELP_URL=" + c.help,
                 "-DHALVI_SUPPORT_URL=" + c.support,
                 "-DHALVI_SIGN_IN_HOSTS=" + c.sign_in_hosts,
                 "-DHALVI_SIGN_IN_HOST_SUFFIX=" + c.sign_in_suffix,
                 "-P",
                 std::string(HALVI_SOURCE_DIR) + "/cmake/build_settings.cmake"};
    spec.capture_stderr = true;
    auto r = process::run(spec);
    ASSERT_FALSE(r.failure) << r.failure->text;
    EXPECT_EQ(r.outcome.success(), c.accepted) << r.outcome.err;
  }
}
