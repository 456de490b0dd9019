// Which window and which page may call which command: the permission set and
// the capability table built from the capability files of the bundle, and
// the decision the shell makes for every call before any command code runs.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "url.hpp"

namespace halvi {

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
};

// The application's own permissions: allow-/deny- for each command.
struct AppPermissionSet {
  static constexpr std::string_view key = "__app-acl__";
  std::vector<Permission> permissions;  // two per command, in command order, allow before deny
};

// The parts of a page address that patterns look at.
struct UrlParts {
  std::string protocol;  // without ':'
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;  // "" for the default port
  std::string pathname;
  std::string search;  // without '?'
  std::string hash;    // without '#'
};

UrlParts url_parts(const url::Url& address);

// A page-address pattern (URL Pattern syntax; the fixed parts and '*'
// wildcards are what this program's table uses).
class UrlPattern {
 public:
  // Empty or "/" path, empty query and empty fragment are widened to "*";
  // parts the text does not name match anything.
  static Result<UrlPattern> compile(std::string_view text);
  bool matches(const UrlParts& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> parts_;  // protocol, username, password, hostname, port, pathname, search, hash
};

// A window-label glob: '*' stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

struct CallerOrigin {
  bool local = false;
  std::optional<UrlPattern> remote;  // when not local
};

struct CommandGrant {
  CallerOrigin origin;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct CapabilityTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
};

// allow-/deny- for each of `command_names` (the command layer's names), in
// the order given.
AppPermissionSet build_permission_set(const std::vector<std::string>& command_names);
// Resolves the table from the capability files against the permissions of
// `command_names`; a pattern that does not compile or an unknown permission
// is a build fault.
Result<CapabilityTable> build_capability_table(const std::vector<std::string_view>& capability_files,
                                               const std::vector<std::string>& command_names);
// The same, from the capability files built into the program.
Result<CapabilityTable> build_capability_table(const std::vector<std::string>& command_names);

// The decision for one call. `page_url` is the calling page's address, already
// taken apart (nullopt when it does not parse: such a caller is Remote with no
// address any pattern could admit). `local` is whether it is an app-local page.
bool authorize_command(const CapabilityTable& table, std::string_view command, std::string_view window_label,
                       std::string_view webview_label, bool local, const std::optional<UrlParts>& page_url);

// The shell's refusal text; it names the command.
std::string refusal_message(std::string_view command);

}  // namespace halvi
