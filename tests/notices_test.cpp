/*
 * Checks the app's user-facing notices against a fake shell that records what it is asked to show:
 * tray notifications, message dialogs, and addresses handed to the system opener. Each test gets a
 * fresh sandbox folder set, a fake shell and an app built from both, so the shell's recorded lists
 * start empty in every test. Failures are injected through the shell's fail_ calls before the call
 * under test. The tests then read back the recorded notifications, dialogs, opened URLs, returned
 * Status and captured log lines.
 */
#include "notices.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fake_shell.hpp"
#include "sandbox.hpp"

namespace halvi {
namespace {

using testing::FakeShell;
using testing::LogCapture;
using testing::Sandbox;

class NoticesTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
  FakeShell shell;
  // make_app receives the shell and the sandbox's folders. Members are built in declaration order,
  // so sandbox and shell already exist when app is initialised and must stay declared above it.
  AppHandle app = testing::make_app(shell, sandbox.folders());
};

// ---------------------------------------------------------------------------
// Notifications

TEST_F(NoticesTest, NotifyShowsTitleAndBody) {
  // The capture begins before notify so that any line notify writes is counted; a notification
  // that succeeds must log nothing at all.
  LogCapture logs;
  notify(*app, "Halvi is still running", "Find it in the tray.");
  ASSERT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(shell.notifications()[0].title, "Halvi is still running");
  EXPECT_EQ(shell.notifications()[0].body, "Find it in the tray.");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(NoticesTest, NotifyErrorIsLoggedOnly) {
  LogCapture logs;
  // From here on, the fake shell shows nothing and reports this reason. notify must swallow the
  // failure and turn it into exactly one warning under the ui target, with the reason after
  // "notification: ".
  shell.fail_notifications("no notification daemon");
  notify(*app, "New order", "Table 4");
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_EQ(logs.count("halvi_desktop_lib::ui", spdlog::level::warn, "notification: no notification daemon"), 1u);
  // A total of one captured line shows the failure is not also logged at another level or target.
  EXPECT_EQ(logs.lines().size(), 1u);
}

// ---------------------------------------------------------------------------
// Message dialogs

TEST_F(NoticesTest, DialogKindAndText) {
  using shell::DialogLevel;
  // kind is matched exactly and case-sensitively: only "error", "warning" and "info" pick their
  // level, and any other spelling, padding or an empty kind falls back to Info. The text is the
  // message as given, untrimmed. When the detail still has content after its ends are trimmed, a
  // blank line and the trimmed detail follow. The multi-byte sequences at the ends of the details
  // here are trimmed as well, and a detail made only of one counts as empty.
  struct Case {
    std::string kind, message, detail;
    DialogLevel level;
    std::string text;
  };
  const Case cases[] = {
      {"error", "Print failed", "", DialogLevel::Error, "Print failed"},
      {"warning", "Paper low", "", DialogLevel::Warning, "Paper low"},
      {"info", "Updated", "", DialogLevel::Info, "Updated"},
      {"Error", "Print failed", "", DialogLevel::Info, "Print failed"},
      {"WARNING", "w", "", DialogLevel::Info, "w"},
      {"error ", "e", "", DialogLevel::Info, "e"},
      {"", "m", "", DialogLevel::Info, "m"},
      {"error", "Print failed", " \n\t \n", DialogLevel::Error, "Print failed"},
      {"error", "Print failed", " x\n", DialogLevel::Error, "Print failed\n\nx"},
      {"info", " spaced message ",
       "\xE3\x80\x80"
       "detail text\xC2\xA0",
       DialogLevel::Info, " spaced message \n\ndetail text"},
      {"info", "m", "\xE2\x80\xA8", DialogLevel::Info, "m"},
      {"info", "m", "two\n\nlines", DialogLevel::Info, "m\n\ntwo\n\nlines"},
  };
  for (const auto& c : cases) {
    show_message_dialog(*app, c.kind, "Halvi", c.message, c.detail);
    // Each call appends one dialog, so back() is the one just shown; the size check after the loop
    // confirms exactly one dialog per case.
    auto shown = shell.dialogs();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().level, c.level) << c.kind;
    EXPECT_EQ(shown.back().title, "Halvi");
    EXPECT_EQ(shown.back().text, c.text) << c.kind << "/" << c.detail;
  }
  EXPECT_EQ(shell.dialogs().size(), std::size(cases));
}

// ---------------------------------------------------------------------------
// External links

TEST_F(NoticesTest, OpenExternalHandsOverTheNormalisedAddress) {
  // The expected results show the normalisation. The scheme and host are lowercased while the path
  // keeps its case. Surrounding whitespace is removed and the https default port 443 is dropped.
  // An empty http path becomes "/", and spaces in a path or query are percent-encoded. tel, mailto
  // and whatsapp addresses pass with only the scheme lowercased and spaces encoded.
  struct Case {
    std::string address, opened;
  };
  const Case cases[] = {
      {"HTTPS://Help.Halvi.Example/Guide", "https://help.halvi.example/Guide"},
      {"Http://example.com", "http://example.com/"},
      {"https://example.com:443/a b", "https://example.com/a%20b"},
      {"  TEL:+15551234\n", "tel:+15551234"},
      {"mailto:support@halvi.example?subject=Print problem", "mailto:support@halvi.example?subject=Print%20problem"},
      {"MailTo:a@b.example", "mailto:a@b.example"},
      {"whatsapp://send?phone=15551234", "whatsapp://send?phone=15551234"},
  };
  for (const auto& c : cases) {
    // Each accepted address must reach the shell's opener once, so back() holds the address just
    // opened in its normalised form.
    Status st = open_external(*app, c.address);
    ASSERT_TRUE(st.ok()) << c.address << ": " << st.error();
    ASSERT_FALSE(shell.opened_urls().empty());
    EXPECT_EQ(shell.opened_urls().back(), c.opened);
  }
  EXPECT_EQ(shell.opened_urls().size(), std::size(cases));
}

TEST_F(NoticesTest, OpenExternalRefusals) {
  struct Case {
    std::string address, error;
  };
  // Schemes outside the accepted set give "unsupported link" whatever their case, as do a
  // look-alike scheme such as https+x and the app's own halvi scheme. Addresses that fail to
  // parse, such as ones with no scheme, a space in the host, or port 99999, give a message naming
  // the parse problem.
  const Case cases[] = {
      {"file:///etc/passwd", "unsupported link"},
      {"FILE:///tmp/x", "unsupported link"},
      {"javascript:alert(1)", "unsupported link"},
      {"JavaScript:alert(1)", "unsupported link"},
      {"data:text/html,<b>x</b>", "unsupported link"},
      {"ftp://example.com/", "unsupported link"},
      {"halvi://localhost/index.html", "unsupported link"},
      {"sms:+15551234", "unsupported link"},
      {"https+x://example.com/", "unsupported link"},
      {"www.halvi.example", "relative URL without a base"},
      {"/help", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://example.com:99999/", "invalid port number"},
  };
  for (const auto& c : cases) {
    Status st = open_external(*app, c.address);
    ASSERT_FALSE(st.ok()) << c.address;
    EXPECT_EQ(st.error(), c.error) << c.address;
  }
  // No refused address may reach the opener, so this single check after the loop covers every
  // case.
  EXPECT_TRUE(shell.opened_urls().empty());
}

TEST_F(NoticesTest, OpenExternalPassesTheOpenersError) {
  // Here the address passes validation, but the shell's opener then fails; open_external returns
  // the opener's message unchanged as its error.
  shell.fail_open_url("no application handles tel:");
  Status st = open_external(*app, "tel:+15551234");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "no application handles tel:");
}

}  // namespace
}  // namespace halvi
