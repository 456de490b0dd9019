// The build-time description of the application the shell is started with.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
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

  // "halvi-desktop@3.1.1": the error-report release name.
  std::string release_name() const { return package_name + "@" + version_text; }
  // "HalviDesktop/3.1.1": the user agent of the program's web requests.
  std::string user_agent() const { return "HalviDesktop/" + version_text; }
};

// The identity from the build settings; fails when the version is not a
// semantic version (a build fault).
Result<AppIdentity> build_identity();

// The window and tray icon: 32 x 32 pixels, 8-bit RGBA, rows top to bottom,
// straight alpha; the pixels of bundle/icons/32x32.png, taken when the program
// is built.
std::span<const std::uint8_t, 4096> default_window_icon();

struct AppContext {
  AppIdentity identity;
  // The window and tray icon (default_window_icon(), 4,096 bytes), for
  // windows that set no icon of their own.
  std::vector<std::uint8_t> default_window_icon;
  AssetTable assets;
  CapabilityTable capabilities;
};

// `command_names` are the command layer's names, from which the capability
// table is made.
Result<AppContext> build_app_context(const std::vector<std::string>& command_names,
                                     AssetTable assets = embedded_asset_table());

}  // namespace halvi
