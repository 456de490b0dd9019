#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "halvi/build_config.hpp"
#include "json.hpp"
#include "node_runner.hpp"
#include "sandbox.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

const std::filesystem::path harness = support_file("bridge_harness.js");

// The page-API behaviours the harness checks, one scenario each.
const std::vector<std::string> scenarios = {
    "changes_during_a_delivery",
    "channel_names_are_plain_keys",
    "delivery_order_event_and_payload",
    "emit_cannot_be_replaced",
    "halvi_native_object",
    "methods_work_detached",
    "no_ipc_object_means_not_ready",
    "non_function_callbacks_are_ignored",
    "nothing_else_reaches_the_global_scope",
    "once_runs_once",
    "remove_all_listeners",
    "require_electron_and_others",
    "same_function_twice",
    "second_run_changes_nothing",
    "send_argument_rules",
    "send_failure_is_logged",
    "throwing_listener_does_not_stop_others",
    "trusted_pages_get_the_api",
    "untrusted_pages_get_nothing",
    "version_is_filled_in",
};

class BridgeScriptInNode : public ::testing::TestWithParam<std::string> {
 protected:
  Sandbox sandbox;
};

}  // namespace

TEST(BridgeScript, FillsBothPlaceholders) {
  std::string s = bridge::bridge_script("3.1.1");
  EXPECT_NE(s.find("var devSwitch = false;"), std::string::npos);
  EXPECT_NE(s.find("var appVersion = \"3.1.1\";"), std::string::npos);
  EXPECT_EQ(s.find("__HV_DEV__"), std::string::npos);
  EXPECT_EQ(s.find("__HV_VERSION__"), std::string::npos);
  EXPECT_EQ(s.find("@HALVI_"), std::string::npos);
  EXPECT_NE(s.find("var vendorDomain = \"" + std::string(build::vendor_domain) + "\";"), std::string::npos);
  EXPECT_NE(s.find("var shellWord = \"" + std::string(build::shell_word) + "\";"), std::string::npos);
  // The same text every time: it is registered once per window.
  EXPECT_EQ(s, bridge::bridge_script("3.1.1"));
}

TEST(BridgeScript, VersionIsAJavaScriptStringLiteral) {
  struct Case {
    std::string version;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"3.1.1", "\"3.1.1\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab\x01", "\"line\\nbreak\\ttab\\u0001\""},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "\"sep\\u2028par\\u2029\""},
      {"</script>", "\"</script>\""},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      // Put in after both places were found: never taken for a placeholder.
      {"__HV_DEV__", "\"__HV_DEV__\""},
  };
  for (const auto& c : cases) {
    std::string s = bridge::bridge_script(c.version);
    EXPECT_NE(s.find("var appVersion = " + c.literal + ";"), std::string::npos) << c.literal;
    EXPECT_NE(s.find("var devSwitch = false;"), std::string::npos) << c.literal;
  }
}

TEST(BridgeScript, HarnessListsEveryScenario) {
  NodeRun r = run_node({harness.string(), "--list"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(non_empty_lines(r.output), scenarios);
}

TEST_P(BridgeScriptInNode, Scenario) {
  auto script = sandbox.root() / "bridge.js";
  auto expected = sandbox.root() / "version.json";
  Sandbox::write_file(script, bridge::bridge_script("3.1.1"));
  Sandbox::write_file(expected, json_quote("3.1.1"));
  NodeRun r = run_node({harness.string(), script.string(), GetParam(), expected.string()});
  EXPECT_EQ(r.status, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(PageApi, BridgeScriptInNode, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(BridgeScript, UnusualVersionsReachThePageUnchanged) {
  Sandbox sandbox;
  for (std::string version : {"3.1.1-beta.2+build.7", "quote\" back\\slash", "new\nline \xE2\x80\xA8 sep", "'single'",
                              "${template}", "\xF0\x9F\x8D\x95"}) {
    auto script = sandbox.root() / "bridge.js";
    auto expected = sandbox.root() / "version.json";
    Sandbox::write_file(script, bridge::bridge_script(version));
    Sandbox::write_file(expected, json_quote(version));
    NodeRun r = run_node({harness.string(), script.string(), "version_is_filled_in", expected.string()});
    EXPECT_EQ(r.status, 0) << version << "\n" << r.output;
  }
}
