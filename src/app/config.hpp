// The user's settings, the per-user folders, and start at login.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"
#include "url.hpp"

namespace halvi {

struct Settings {
  std::string pos = "beta";
  std::string customUrl;
  bool keepInTray = true;
  bool autostart = true;
  bool orderPopups = true;
  double zoom = 1.0;
  bool trayHintShown = false;

  bool operator==(const Settings&) const = default;
};

// The per-user folders of the application, resolved from the XDG variables.
struct Folders {
  std::optional<std::filesystem::path> data;       // settings.json, machine-id
  std::optional<std::filesystem::path> logs;       // the file log
  std::optional<std::filesystem::path> autostart;  // the autostart entry's folder
};

namespace config {

// Resolves the folders for `bundle_id` through `getenv` (XDG_DATA_HOME,
// XDG_STATE_HOME, XDG_CONFIG_HOME, HOME). Relative XDG values are ignored,
// as the XDG rules say.
Folders resolve_folders(std::string_view bundle_id, const std::function<const char*(const char*)>& getenv = ::getenv);

// Settings from a JSON text, by the strict rules of the file: object or
// array, nothing after it, no repeated known key, strict types.
Result<Settings> parse_settings(std::string_view text);
// Settings from an already parsed value (the settings argument of a command).
Result<Settings> read_settings(const Json& value);
// The exact text of "settings.json".
std::string settings_file_text(const Settings& settings);
// The shortest text that reads back as `value`, with a fraction part;
// "null" when not finite.
std::string zoom_text(double value);
// `zoom` as a JSON value: a number, or null when not finite.
Json serialize_zoom(double value);
// The settings as a JSON object (keys sorted, zoom by serialize_zoom).
Json settings_json(const Settings& settings);

std::optional<std::filesystem::path> settings_path(const Folders& folders);
Settings load_settings(const Folders& folders);
// Replaces the file whole through a temporary file and a rename, so a reader
// never sees a partial record.
Status save_settings(const Folders& folders, const Settings& settings);

// The content of a small local file that may have been put there by anyone:
// opened without blocking (a FIFO), without following a final symbolic link,
// and read only when it is a regular file of at most `max_size` bytes.
// Anything else, and any error, gives none.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_size);

inline constexpr std::size_t max_settings_file_size = 1 << 20;

// Atomic replacement of a small file (temporary file in the same folder,
// flushed, renamed over the target). Temporary files of the same target
// whose process has ended (killed before its rename) are removed.
Status replace_file(const std::filesystem::path& path, std::string_view content);

// The argument the login item starts the program with: no window is shown.
inline constexpr std::string_view hidden_argument = "--hidden";
// The XDG autostart entry for the program at `exe`, started with `hidden_argument`.
std::string autostart_entry_text(const std::filesystem::path& exe);
Status set_autostart(const Folders& folders, std::string_view bundle_id, bool enabled,
                     const std::filesystem::path& exe);
// Quoting of one Exec argument by the Desktop Entry rules.
std::string quote_exec_argument(std::string_view arg);

// A custom POS address: trimmed of white space, parsed as an absolute URL,
// and kept only when it is trusted.
std::optional<url::Url> check_custom_url(std::string_view text);
// The address the start page opens: the checked custom address, the default
// POS address, or the launch address with its form-encoded query.
std::string start_url(const Settings& settings, std::string_view machine_id, std::string_view version);

}  // namespace config

}  // namespace halvi
