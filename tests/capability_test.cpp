#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "capability.hpp"
#include "commands.hpp"
#include "halvi/capabilities.hpp"
#include "json.hpp"

using namespace halvi;

namespace {

UrlParts page(std::string protocol, std::string host, std::string port = "", std::string path = "/") {
  UrlParts p;
  p.protocol = std::move(protocol);
  p.hostname = std::move(host);
  p.port = std::move(port);
  p.pathname = std::move(path);
  return p;
}

std::optional<UrlParts> parsed(const char* text) {
  auto u = url::parse(text);
  if (!u) return std::nullopt;
  return url_parts(*u);
}

const std::set<std::string> local_pages = {"hv_list_printers", "hv_open_external", "hv_open_settings",
                                           "hv_scan_network",  "hv_settings_get",  "hv_settings_set",
                                           "hv_start_url",     "hv_test_print"};
const std::set<std::string> hosted_pos = {"hv_activate",      "hv_close_window", "hv_open_external",
                                          "hv_open_settings", "hv_send",         "hv_status"};
std::set<std::string> all_twelve() {
  std::set<std::string> s(local_pages);
  s.insert(hosted_pos.begin(), hosted_pos.end());
  return s;
}

struct Caller {
  const char* name;
  const char* window;
  bool local;
  std::optional<UrlParts> url;
  std::set<std::string> admitted;
};

}  // namespace

TEST(Capabilities, PermissionSetHasAllowAndDenyForEachCommand) {
  auto set = build_permission_set(command_names());
  ASSERT_EQ(set.permissions.size(), 24u);
  EXPECT_EQ(set.permissions[0].identifier, "allow-hv-activate");
  EXPECT_EQ(set.permissions[1].identifier, "deny-hv-activate");
  EXPECT_EQ(set.permissions[2].identifier, "allow-hv-close-window");
  EXPECT_EQ(set.permissions[23].identifier, "deny-hv-test-print");
  EXPECT_EQ(set.permissions[23].commands_deny, std::vector<std::string>{"hv_test_print"});
  EXPECT_TRUE(set.permissions[23].commands_allow.empty());
}

TEST(Capabilities, TableAsBuilt) {
  auto table = build_capability_table(command_names());
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_TRUE(table->denied.empty());
  ASSERT_EQ(table->allowed.size(), 12u);
  std::vector<std::string> keys;
  for (auto& [k, v] : table->allowed) keys.push_back(k);
  EXPECT_EQ(keys, command_names());
  const auto& open = table->allowed.at("hv_open_external");
  ASSERT_EQ(open.size(), 4u);
  EXPECT_TRUE(open[0].origin.local);
  EXPECT_EQ(open[0].windows, (std::vector<std::string>{"main", "settings"}));
  EXPECT_TRUE(open[1].origin.local);
  EXPECT_EQ(open[1].windows, (std::vector<std::string>{"main", "popup-*"}));
  EXPECT_EQ(open[2].origin.remote->text(), "https://halvi.example");
  EXPECT_EQ(open[3].origin.remote->text(), "https://*.halvi.example");
  EXPECT_EQ(table->allowed.at("hv_send").size(), 3u);
  EXPECT_EQ(table->allowed.at("hv_test_print").size(), 1u);
}

TEST(Capabilities, MatrixOfCallers) {
  auto table = build_capability_table(command_names()).value();
  const std::vector<Caller> callers = {
      {"start page in main", "main", true, std::nullopt, all_twelve()},
      {"settings page in settings", "settings", true, std::nullopt, local_pages},
      {"start page in a popup", "popup-1", true, std::nullopt, hosted_pos},
      {"POS on a sub-domain in main", "main", false, parsed("https://pos.halvi.example/orders?x=1#y"), hosted_pos},
      {"upper-case host, parsed", "main", false, parsed("HTTPS://POS.Halvi.Example:443/"), hosted_pos},
      {"user and password", "popup-9", false, parsed("https://u:p@pos.halvi.example/"), hosted_pos},
      {"http of the domain, parsed", "main", false, parsed("http://pos.halvi.example/"), {}},
      {"glued letters, parsed", "main", false, parsed("https://xhalvi.example/"), {}},
      {"domain as a sub-domain elsewhere", "main", false, parsed("https://halvi.example.evil.example/"), {}},
      {"trailing dot, parsed", "main", false, parsed("https://pos.halvi.example./"), {}},
      {"POS on the apex in main", "main", false, page("https", "halvi.example", "", "/a/b"), hosted_pos},
      {"POS deep sub-domain, port", "main", false, page("https", "a.b.halvi.example", "8443"), hosted_pos},
      {"POS in popup-3", "popup-3", false, page("https", "pos.halvi.example"), hosted_pos},
      {"POS in settings", "settings", false, page("https", "pos.halvi.example"), {}},
      {"http page of the domain", "main", false, page("http", "pos.halvi.example"), {}},
      {"letters glued in front", "main", false, page("https", "evilhalvi.example"), {}},
      {"trailing dot", "main", false, page("https", "pos.halvi.example."), {}},
      {"sign-in page", "main", false, page("https", "accounts.halvi-login.example"), {}},
      {"unparsable page address", "main", false, std::nullopt, {}},
      {"unknown window", "other", true, std::nullopt, {}},
  };
  for (const auto& c : callers) {
    for (const auto& command : all_twelve()) {
      bool expected = c.admitted.count(command) != 0;
      EXPECT_EQ(authorize_command(table, command, c.window, c.window, c.local, c.url), expected)
          << c.name << " / " << command;
    }
    // The shell's own and the plug-ins' commands are never granted.
    for (const char* other : {"plugin:notification|notify", "plugin:shell|open", "hv_Send", "HV_SEND", ""})
      EXPECT_FALSE(authorize_command(table, other, c.window, c.window, c.local, c.url)) << c.name << other;
  }
}

TEST(Capabilities, RefusalNamesTheCommand) { EXPECT_NE(refusal_message("hv_send").find("hv_send"), std::string::npos); }

TEST(Capabilities, GlobAndPatternRules) {
  EXPECT_TRUE(glob_match("popup-*", "popup-"));
  EXPECT_TRUE(glob_match("popup-*", "popup-12"));
  EXPECT_FALSE(glob_match("popup-*", "popup"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*a*b", "xxaxxb"));
  EXPECT_FALSE(glob_match("*a*b", "xxaxxbc"));

  auto exact = UrlPattern::compile("https://halvi.example").value();
  EXPECT_TRUE(exact.matches(page("https", "halvi.example", "", "/deep/path")));
  EXPECT_FALSE(exact.matches(page("https", "x.halvi.example")));
  auto withpath = UrlPattern::compile("https://halvi.example/pos/*?a=1").value();
  auto p = page("https", "halvi.example", "", "/pos/x");
  EXPECT_FALSE(withpath.matches(p));
  p.search = "a=1";
  EXPECT_TRUE(withpath.matches(p));
  for (const char* bad : {"halvi.example", "https://", "https://:id.halvi.example", "https://(a|b).example"})
    EXPECT_FALSE(UrlPattern::compile(bad).ok()) << bad;
  // A table with an unknown permission or a bad pattern is a build fault.
  EXPECT_FALSE(
      build_capability_table(
          std::vector<std::string_view>{R"({"windows":["main"],"origins":[{"local":true}],"permissions":["allow-x"]})"},
          command_names())
          .ok());
  EXPECT_FALSE(
      build_capability_table(
          std::vector<std::string_view>{R"({"windows":["main"],"origins":[{"remote":"nope"}],"permissions":[]})"},
          command_names())
          .ok());
}

// The capability files the program embeds name commands only through their
// permissions: each must name a registered command; every registered command
// has an allow- and a deny- permission and is granted by some file (else no
// page could call it).
TEST(Capabilities, BuiltFilesAndCommandRegistryAgree) {
  const auto& names = command_names();
  const std::set<std::string> registered(names.begin(), names.end());
  ASSERT_EQ(registered.size(), names.size()) << "a command is registered twice";
  std::set<std::string> granted;
  for (std::string_view file : build::capability_files) {
    Json cap = Json::parse(file);
    const std::string identifier = cap.value("identifier", std::string("?"));
    ASSERT_TRUE(cap.contains("permissions")) << identifier;
    for (const auto& p : cap["permissions"]) {
      ASSERT_TRUE(p.is_string()) << identifier;
      std::string id = p.get<std::string>();
      std::string prefix = id.rfind("allow-", 0) == 0 ? "allow-" : id.rfind("deny-", 0) == 0 ? "deny-" : "";
      ASSERT_FALSE(prefix.empty()) << identifier << ": " << id;
      std::string command = id.substr(prefix.size());
      std::replace(command.begin(), command.end(), '-', '_');
      EXPECT_EQ(registered.count(command), 1u) << identifier << ": " << id << " names no registered command";
      if (prefix == "allow-") granted.insert(command);
    }
  }
  EXPECT_EQ(granted, registered);

  const auto set = build_permission_set(names);
  std::set<std::string> identifiers;
  for (const auto& p : set.permissions) identifiers.insert(p.identifier);
  for (const auto& command : names) {
    std::string id = command;
    std::replace(id.begin(), id.end(), '_', '-');
    EXPECT_EQ(identifiers.count("allow-" + id), 1u) << command;
    EXPECT_EQ(identifiers.count("deny-" + id), 1u) << command;
  }
  EXPECT_EQ(set.permissions.size(), 2 * names.size());
}
