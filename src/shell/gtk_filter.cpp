// The content rules that keep a window's top frame on the network pages its
// rule admits: the engine applies them to every top-frame document request,
// each redirect included, before the request goes out, and never to the
// documents of sub-frames.
#include "gtk_internal.hpp"
#include "json.hpp"

namespace halvi::gtk {
namespace {

// The host as a literal in the rules' regular expressions.
std::string literal(std::string_view host) {
  std::string out;
  for (char c : host) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Json rule(const std::string& filter, const char* action) {
  return {{"trigger", {{"url-filter", filter}, {"resource-type", {"document"}}, {"load-context", {"top-frame"}}}},
          {"action", {{"type", action}}}};
}

}  // namespace

std::string top_frame_rules(const shell::HttpsHosts& hosts) {
  // The expressions have no alternation; each admitted form is a rule of its
  // own. A user name and password may stand before the host; the host ends
  // at its port or its path, so "pos.halvi.example.evil.example" and
  // "user:pos.halvi.example@evil.example" do not pass.
  const std::string start = "^https://([^/?#@]*@)?";
  const std::string end = "(:[0-9]+)?/";
  Json rules = Json::array({rule(".*", "block")});
  for (const auto& h : hosts.exact) rules.push_back(rule(start + literal(h) + end, "ignore-previous-rules"));
  for (const auto& s : hosts.suffixes)
    rules.push_back(rule(start + "[^/?#@:]+" + literal(s) + end, "ignore-previous-rules"));
  // Pages that make no request, and the app scheme, whose pages the window's
  // rule judges itself.
  for (const char* scheme : {"about", "data", "blob"})
    rules.push_back(rule(std::string("^") + scheme + ":", "ignore-previous-rules"));
  rules.push_back(rule("^" + std::string(shell::app_scheme) + ":", "ignore-previous-rules"));
  return dump_compact(rules);
}

}  // namespace halvi::gtk
