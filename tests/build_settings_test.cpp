// The build settings compiled into the program keep the rules they carry.
#include <gtest/gtest.h>

#include <string>

#include "bridge.hpp"
#include "halvi/build_config.hpp"
#include "url.hpp"

using namespace halvi;

TEST(BuildSettings, HelpAndSupportPagesLieOnTheVendorDomain) {
  const std::string domain(build::vendor_domain);
  struct Case {
    std::string_view setting;
    std::string path;
    bool apex_only;  // the vendor domain itself, not a host under it
  };
  for (const Case& c : {Case{build::help_url, "/docs/", false}, Case{build::support_url, "/support-halvi-client", true}}) {
    SCOPED_TRACE(std::string(c.setting));
    auto parsed = url::parse(c.setting);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->scheme, "https");
    EXPECT_EQ(parsed->pathname(), c.path);
    EXPECT_TRUE(parsed->username.empty() && parsed->password.empty());
    EXPECT_FALSE(parsed->port || parsed->query || parsed->fragment);
    EXPECT_TRUE(is_trusted_url(*parsed));  // https on the domain or a host under it
    if (c.apex_only) EXPECT_EQ(parsed->hostname(), domain);
  }
}
