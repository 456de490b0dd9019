/*
 * Parses the build-time version by Semantic Versioning and builds the application context from it,
 * the embedded icon, the given assets and a capability table made from the command names.
 * parse_semver removes the build part first, then the pre-release part, then reads the three
 * numbers. build_app_context stops at the first failure: first the identity, then the capability
 * table.
 */
#include "context.hpp"

#include <charconv>

#include "halvi/build_config.hpp"

namespace halvi {
namespace {

bool parse_number(std::string_view s, std::uint64_t& out) {
  // Empty text fails, and so does a leading zero ("01"), but "0" passes; a value too large for 64
  // bits fails through from_chars' error.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Checks dot-separated identifiers of letters, digits and '-'; an empty one ("a..b") fails, and
// numeric ones may have no leading zero only when asked (pre-release, not build).
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      numeric = numeric && c >= '0' && c <= '9';
    }
    if (numeric && numeric_no_leading_zero && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The split on '+' comes first, so a '-' inside build metadata stays there: "1.2.3-rc.1+b-7"
  // gives build "b-7", then pre "rc.1", then core "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

Result<AppIdentity> build_identity() {
  AppIdentity id;
  id.version_text = std::string(build::app_version);
  auto v = parse_semver(id.version_text);
  if (!v) return fail("version is not a semantic version: " + id.version_text);
  id.version = *v;
  id.identifier = std::string(build::bundle_identifier);
  return id;
}

Result<AppContext> build_app_context(const std::vector<std::string>& command_names, AssetTable assets) {
  auto identity = build_identity();
  if (!identity) return std::move(identity).take_error();
  auto table = build_capability_table(command_names);
  if (!table) return std::move(table).take_error();
  AppContext ctx;
  ctx.identity = std::move(identity).value();
  auto icon = default_window_icon();
  // Copies the 4,096 icon bytes into storage the context owns.
  ctx.default_window_icon.assign(icon.begin(), icon.end());
  ctx.assets = std::move(assets);
  ctx.capabilities = std::move(table).value();
  return ctx;
}

}  // namespace halvi
