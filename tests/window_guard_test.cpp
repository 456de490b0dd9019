// What a window's page may ask of the computer besides navigating, and which
// windows hold their top frame to their own hosts.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "main_window.hpp"
#include "popups.hpp"
#include "settings_window.hpp"
#include "window_guard.hpp"

using namespace halvi;

// Each case pairs a suggested name with the expected saved name: "../../.bashrc" loses its path
// and leading dot to become "bashrc", a control character such as "\n" or "\x7f" is dropped, a
// trailing dot goes, UTF-8 letters stay, and a name that is left empty ("", "..", "dir/") becomes
// "download".
TEST(WindowGuard, DownloadNamesKeepNoPathAndNoLeadingDot) {
  struct Case {
    const char* suggested;
    const char* name;
  };
  for (Case c :
       {Case{"report.csv", "report.csv"}, Case{"../../.bashrc", "bashrc"}, Case{"/etc/cron.d/evil", "evil"},
        Case{"..\\..\\evil.desktop", "evil.desktop"}, Case{"...hidden.sh", "hidden.sh"}, Case{" .profile", "profile"},
        Case{"name.", "name"}, Case{"a\nb\x7f.txt", "ab.txt"}, Case{"", "download"}, Case{"..", "download"},
        Case{"dir/", "download"}, Case{"Rapport \xc3\xa9t\xc3\xa9.pdf", "Rapport \xc3\xa9t\xc3\xa9.pdf"}}) {
    EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
  }
}

TEST(WindowGuard, OnlyTheVendorsPagesMayAskForAPasswordOrADownload) {
  struct Case {
    const char* address;
    bool allowed;
  };
  // Allowed cases are only https on pos.halvi.example, with or without a port, or halvi.example
  // itself; plain http, the look-alike halvi-id.example, the app scheme, about:blank and an empty
  // address are refused.
  for (Case c : {Case{"https://pos.halvi.example", true}, Case{"https://pos.halvi.example:8443", true},
                 Case{"https://halvi.example/export", true}, Case{"http://pos.halvi.example", false},
                 Case{"https://other.example.test", false}, Case{"https://accounts.halvi-id.example", false},
                 Case{"halvi://localhost", false}, Case{"about:blank", false}, Case{"", false}}) {
    EXPECT_EQ(may_ask_credentials(c.address), c.allowed) << c.address;
    EXPECT_EQ(may_offer_download(c.address), c.allowed) << c.address;
  }
}

TEST(WindowGuard, EveryWindowHoldsItsTopFrameAndOnlyTheMainWindowOffersDownloads) {
  halvi::testing::AppFixture f;
  // The main window is registered with a POS address before main_window_spec reads the app.
  f.shell.add_window("main", "https://pos.halvi.example/entity");
  auto main = main_window_spec(*f.app);
  EXPECT_TRUE(main.top_frame_hosts);
  EXPECT_TRUE(main.may_ask_credentials && main.may_offer_download);

  auto settings = settings_window_spec();
  ASSERT_TRUE(settings.top_frame_hosts);
  // Both host lists are empty, so the settings window's top frame may go to no host at all.
  EXPECT_TRUE(settings.top_frame_hosts->exact.empty() && settings.top_frame_hosts->suffixes.empty());
  EXPECT_FALSE(settings.may_ask_credentials || settings.may_offer_download);

  // The mixed-case host and port check that the popup's allowed host comes out lowercased and
  // without its port.
  open_popup(*f.app, "New order", "https://Orders.Example.test:8443/n/1", true, 400, 300);
  auto popup = f.shell.fake_window("popup-1");
  ASSERT_TRUE(popup);
  ASSERT_TRUE(popup->spec().top_frame_hosts);
  EXPECT_EQ(popup->spec().top_frame_hosts->exact, std::vector<std::string>{"orders.example.test"});
  EXPECT_TRUE(popup->spec().top_frame_hosts->suffixes.empty());
  // A popup may ask for a password but may not offer a download.
  EXPECT_TRUE(popup->spec().may_ask_credentials);
  EXPECT_FALSE(popup->spec().may_offer_download);
}
