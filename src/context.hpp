// The build-time description of the application the shell is started with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capability.hpp"
#include "result.hpp"

namespace halvi {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  std::string text() const;
};

// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-pre][+build], no leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

struct AppIdentity {
  std::string product_name = "Halvi";
  std::string version_text;  // "3.1.1"
  SemVer version;
  std::string identifier;  // BUNDLE_IDENTIFIER
  std::string description = "Halvi desktop app";
  std::string package_name = "halvi-desktop";
  std::string authors = "Halvi <desktop@halvi.example>";

  // "halvi-desktop@3.1.1": the error-report release name.
  std::string release_name() const { return package_name + "@" + version_text; }
  // "HalviDesktop/3.1.1": the user agent of the program's web requests.
  std::string user_agent() const { return "HalviDesktop/" + version_text; }
};

// The identity from the build settings; fails when the version is not a
// semantic version (a build fault).
Result<AppIdentity> build_identity();

struct AppContext {
  AppIdentity identity;
  AppPermissionSet permissions;
  CapabilityTable capabilities;
};

Result<AppContext> build_app_context();

}  // namespace halvi
