/*
 * Turns capability descriptions written in JSON into a table of which commands are allowed or
 * denied, for which caller origins and window labels, and answers whether one command call is
 * authorised. build_capability_table first expands each command name into an allow- and a deny-
 * permission. It then reads each capability file, resolving its origins (local, or a remote URL
 * pattern compiled by UrlPattern::compile) and its window globs into grants keyed by command. A
 * UrlPattern holds eight parts that are matched one by one with glob_match against the parts
 * url_parts takes from a URL. authorize_command looks at the denials first, then needs one allow
 * grant whose origin and window or webview label match.
 */
#include "capability.hpp"

#include <algorithm>

#include "halvi/capabilities.hpp"
#include "json.hpp"

namespace halvi {
namespace {

// Part's order follows UrlParts, and both url_parts and matches rely on it.
constexpr std::size_t part_count = 8;
enum Part { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };

// A pattern part: literal characters and '*' runs. Named groups and regular
// expressions of the URL Pattern syntax are not used by this program's table
// and are refused, so a table that needs them fails to build instead of
// matching something else.
Status check_part(std::string_view part) {
  // The plus sign and the question mark are refused as well. Because compile strips the '?' that
  // starts the search, only a second '?' reaches this check.
  for (char c : part) {
    if (c == ':' || c == '(' || c == ')' || c == '{' || c == '}' || c == '\\' || c == '+' || c == '?')
      return fail("unsupported pattern syntax in `" + std::string(part) + "`");
  }
  return ok();
}

// ASCII only; every other byte, UTF-8 sequences included, is kept as it is.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// An absent query or fragment becomes empty text, which a "*" part matches.
UrlParts url_parts(const url::Url& a) {
  return {a.scheme,      a.username,   a.password,           a.hostname(),
          a.port_text(), a.pathname(), a.query.value_or(""), a.fragment.value_or("")};
}

// A '*' matches any run, even an empty one, and any other character matches only itself,
// case-sensitively. For example, "a*c" on "abbc": after the '*', the 'c' fails on each 'b', so t
// restarts from mark+1 until 'c' meets 'c' and both ends are reached. Empty text matches only a
// pattern made of '*'s.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  UrlPattern pat;
  pat.text_ = std::string(text);
  pat.parts_.assign(part_count, "*");
  std::string_view rest = text;
  auto scheme_end = rest.find("://");
  // A non-empty scheme is required, so "://x" and "x" both fail.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return fail("pattern without a scheme: " + pat.text_);
  pat.parts_[Protocol] = lower_ascii(rest.substr(0, scheme_end));
  rest.remove_prefix(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#'; when none of these appears, the whole rest is
  // authority and nothing remains.
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // The last '@' ends the user info, so an earlier '@' stays in the username; the password is
  // whatever follows the user info's first ':'.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = user.find(':');
    pat.parts_[Username] = std::string(user.substr(0, colon));
    if (colon != std::string_view::npos) pat.parts_[Password] = std::string(user.substr(colon + 1));
  }
  // A port is named only after the last ':' outside an IPv6 literal.
  std::size_t bracket = authority.rfind(']');
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    // The port text is kept as written. "host:" leaves it empty, and an empty pattern part matches
    // only an empty port.
    pat.parts_[Port] = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return fail("pattern without a host: " + pat.text_);
  pat.parts_[Hostname] = lower_ascii(authority);

  std::string path, search, hash;
  auto hash_pos = rest.find('#');
  if (hash_pos != std::string_view::npos) {
    hash = std::string(rest.substr(hash_pos + 1));
    rest = rest.substr(0, hash_pos);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    search = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  path = std::string(rest);
  // An empty path or a lone "/" matches any path, and an empty search or hash matches anything. A
  // pattern therefore cannot ask for an empty path, search or hash.
  pat.parts_[Pathname] = (path.empty() || path == "/") ? "*" : path;
  pat.parts_[Search] = search.empty() ? "*" : search;
  pat.parts_[Hash] = hash.empty() ? "*" : hash;
  // Checked after splitting, so the ':' that named the port is fine, but one left inside a part is
  // refused. An IPv6 host such as "[::1]" keeps its colons, so its pattern fails to compile.
  for (auto& part : pat.parts_) {
    if (auto st = check_part(part); !st) return std::move(st).take_error();
  }
  return pat;
}

// All eight parts must match byte for byte. Only the pattern's protocol and hostname were lowered.
bool UrlPattern::matches(const UrlParts& url) const {
  const std::string* values[part_count] = {&url.protocol, &url.username, &url.password, &url.hostname,
                                           &url.port,     &url.pathname, &url.search,   &url.hash};
  for (std::size_t i = 0; i < part_count; ++i)
    if (!glob_match(parts_[i], *values[i])) return false;
  return true;
}

// Each command gives two permissions, with '_' turned into '-': "hv_send" gives "allow-hv-send",
// which allows it, and "deny-hv-send", which denies it.
AppPermissionSet build_permission_set(const std::vector<std::string>& command_names) {
  AppPermissionSet set;
  for (const auto& command : command_names) {
    std::string id = command;
    std::replace(id.begin(), id.end(), '_', '-');
    set.permissions.push_back({"allow-" + id, {command}, {}});
    set.permissions.push_back({"deny-" + id, {}, {command}});
  }
  return set;
}

Result<CapabilityTable> build_capability_table(const std::vector<std::string_view>& capability_files,
                                               const std::vector<std::string>& command_names) {
  AppPermissionSet set = build_permission_set(command_names);
  CapabilityTable table;
  for (std::string_view file : capability_files) {
    Json cap = parse_or_discarded(file);
    // Anything that does not yield a JSON object fails the whole build, not just this file.
    if (!cap.is_object()) return fail("capability file is not a JSON object");
    // The identifier only labels error texts; a file without one reports as "?".
    const std::string name = cap.value("identifier", std::string("?"));
    auto windows = cap.value("windows", Json::array());
    // A missing list counts as empty. With no origins a permission adds no grant, and with no
    // windows its grants can never match a call.
    auto origins = cap.value("origins", Json::array());
    auto permissions = cap.value("permissions", Json::array());
    if (!windows.is_array() || !origins.is_array() || !permissions.is_array())
      return fail("capability " + name + ": windows, origins and permissions must be lists");
    std::vector<CallerOrigin> callers;
    for (const auto& o : origins) {
      CallerOrigin origin;
      // "local": true wins over a "remote" key. An object with neither, or a non-object, is a bad
      // origin and fails the build.
      if (o.is_object() && o.value("local", false)) {
        origin.local = true;
      } else if (o.is_object() && o.contains("remote") && o["remote"].is_string()) {
        auto pattern = UrlPattern::compile(o["remote"].get<std::string>());
        if (!pattern) return fail("capability " + name + ": " + pattern.error());
        origin.remote = std::move(pattern).value();
      } else {
        return fail("capability " + name + ": bad origin " + dump_compact(o));
      }
      callers.push_back(std::move(origin));
    }
    std::vector<std::string> window_patterns;
    for (const auto& w : windows) {
      if (!w.is_string()) return fail("capability " + name + ": window patterns must be texts");
      window_patterns.push_back(w.get<std::string>());
    }
    for (const auto& p : permissions) {
      if (!p.is_string()) return fail("capability " + name + ": permissions must be texts");
      auto id = p.get<std::string>();
      auto perm = std::find_if(set.permissions.begin(), set.permissions.end(),
                               [&](const Permission& x) { return x.identifier == id; });
      // Only names made by build_permission_set exist, so naming a command outside command_names
      // fails the build.
      if (perm == set.permissions.end()) return fail("capability " + name + ": unknown permission " + id);
      // Each command gets one grant per origin, all sharing this capability's window patterns;
      // webview patterns stay empty.
      for (const auto& command : perm->commands_allow)
        for (const auto& origin : callers) table.allowed[command].push_back({origin, window_patterns, {}});
      for (const auto& command : perm->commands_deny)
        for (const auto& origin : callers) table.denied[command].push_back({origin, window_patterns, {}});
    }
  }
  return table;
}

Result<CapabilityTable> build_capability_table(const std::vector<std::string>& command_names) {
  return build_capability_table({build::capability_files.begin(), build::capability_files.end()}, command_names);
}

namespace {

// Local callers match only local origins and remote callers only remote patterns. A remote caller
// without page parts matches nothing.
bool origin_matches(const CallerOrigin& origin, bool local, const std::optional<UrlParts>& page) {
  if (origin.local) return local;
  return !local && page && origin.remote && origin.remote->matches(*page);
}

bool grant_matches(const CommandGrant& g, std::string_view window, std::string_view webview, bool local,
                   const std::optional<UrlParts>& page) {
  if (!origin_matches(g.origin, local, page)) return false;
  // Webview patterns are tried before window patterns, and any single match admits the call.
  for (const auto& w : g.webviews)
    if (glob_match(w, webview)) return true;
  for (const auto& w : g.windows)
    if (glob_match(w, window)) return true;
  return false;
}

}  // namespace

bool authorize_command(const CapabilityTable& table, std::string_view command, std::string_view window_label,
                       std::string_view webview_label, bool local, const std::optional<UrlParts>& page_url) {
  // A deny matching the origin refuses the command whatever the window, and it wins over any
  // allow. A capability granting both "allow-hv-send" and "deny-hv-send" to the local origin
  // refuses hv_send to every local caller.
  if (auto d = table.denied.find(std::string(command)); d != table.denied.end()) {
    for (const auto& g : d->second)
      if (origin_matches(g.origin, local, page_url)) return false;
  }
  auto a = table.allowed.find(std::string(command));
  // A command with no allow grants at all is refused.
  if (a == table.allowed.end()) return false;
  return std::any_of(a->second.begin(), a->second.end(), [&](const CommandGrant& g) {
    return grant_matches(g, window_label, webview_label, local, page_url);
  });
}

std::string refusal_message(std::string_view command) {
  // The same text serves a denial and a missing grant alike.
  return std::string(command) + " not allowed: this window or page has no permission for it";
}

}  // namespace halvi
