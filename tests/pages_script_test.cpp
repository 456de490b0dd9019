// The scripts of the local pages in jsdom, with the shell's IPC object,
// fetch, the clipboard and the timers replaced: quick checks of the page
// logic. The same pages in the real program are checked by the display tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halvi/build_config.hpp"
#include "json.hpp"
#include "node_runner.hpp"
#include "url.hpp"

using namespace halvi::testing;

namespace {

const std::filesystem::path harness = support_file("pages_harness.js");
// The pages as built, with the build settings they show filled in.
const std::filesystem::path ui = std::filesystem::path(HALVI_BINARY_DIR) / "generated" / "ui";

std::string host_of(std::string_view address) {
  auto parsed = halvi::url::parse(address);
  return parsed ? parsed->hostname() : std::string();
}

// What the pages must show of the build settings.
std::string build_settings() {
  return halvi::dump_compact(halvi::Json{{"defaultPosHost", host_of(halvi::build::default_pos_url)},
                                         {"launchHost", host_of(halvi::build::launch_url)},
                                         {"vendorDomain", halvi::build::vendor_domain}});
}

const std::vector<std::string> scenarios = {
    "settings_page_copy",
    "settings_page_failed_listing_at_load",
    "settings_page_layout",
    "settings_page_load_order",
    "settings_page_printers",
    "settings_page_refresh_touches_only_the_connection",
    "settings_page_render",
    "settings_page_save",
    "settings_page_save_before_the_first_result",
    "settings_page_save_refused",
    "settings_page_scan",
    "settings_page_test_address",
    "settings_page_toast_replacement",
    "start_page_any_answer_opens",
    "start_page_failures_all_go_offline",
    "start_page_layout",
    "start_page_no_time_limit",
    "start_page_offline_and_retry",
    "start_page_probe_addresses",
    "start_page_settings_button",
    "start_page_try_again_and_online_run_beside_the_retry",
};

class PageScript : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST(PageScripts, HarnessListsEveryScenario) {
  NodeRun r = run_node({harness.string(), "--list"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(non_empty_lines(r.output), scenarios);
}

TEST_P(PageScript, Scenario) {
  NodeRun r = run_node({harness.string(), ui.string(), GetParam(), build_settings()});
  EXPECT_EQ(r.status, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Pages, PageScript, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });
