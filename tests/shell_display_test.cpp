// The real program on a private desktop: start-up, single instance, closing
// to the tray, menus, zoom, windows, tray and the link opener.
#include <gtest/gtest.h>

#include "desktop.hpp"

using namespace halvi;
using namespace halvi::testing;


TEST(Desktop, StartsOnTheStartPageWithItsWindowShown) {
  Desktop desktop;
  Program program(desktop, ProgramOptions().automate());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  ASSERT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; })) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto url = driver.url();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "halvi://localhost/index.html");
  auto page = driver.execute("return [document.title, location.origin, isSecureContext, document.readyState]");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, (Json{"Halvi", "halvi://localhost", true, "complete"}));
  // The page is drawn: its middle (the mark and the heading, below the menu
  // bar) is not one flat colour.
  std::filesystem::path shot;
  ASSERT_TRUE(wait_until([&] {
    shot = desktop.screenshot("main-window");
    return Desktop::unique_colours(shot, "400x300+440+250") > 10;
  }));
  std::filesystem::copy_file(shot, std::filesystem::path(HALVI_BINARY_DIR) / "main-window.png",
                             std::filesystem::copy_options::overwrite_existing);
  // Start-up writes the log and the login item.
  EXPECT_NE(program.output().find("Halvi desktop 3.1.1 starting"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(desktop.log_file()));
  EXPECT_TRUE(std::filesystem::exists(desktop.autostart_dir() / "example.halvi.desktop.desktop"));
}
