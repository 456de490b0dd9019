/*
 * Reads, writes and derives the app's persistent configuration on Linux: folders from the XDG
 * variables, the settings file and its JSON form, the autostart desktop entry and the start
 * address. Settings from JSON are read through request::Fields with a fixed count of seven fields,
 * and parse_settings also rejects a repeated known key. Both file writes shown go through
 * replace_file, which writes a unique temporary file, syncs it, renames it over the target, then
 * removes temporaries left by processes that have gone. A missing or unreadable settings file
 * yields default Settings instead of an error.
 */
#include "config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "crypto.hpp"
#include "halvi/build_config.hpp"
#include "logging.hpp"
#include "request_reader.hpp"
#include "trust.hpp"
#include "unicode.hpp"

namespace halvi {
namespace config {
namespace {

// The record name and field count handed to request::Fields. The count matches the seven keys read
// below and the known list in parse_settings.
constexpr std::string_view settings_record = "struct Settings";
constexpr std::size_t settings_field_count = 7;

// The variable is used only when it holds an absolute path. Otherwise the result is HOME plus the
// fallback, and nullopt when HOME is also unset or relative. Example: XDG_DATA_HOME unset and
// HOME=/home/u give /home/u/.local/share.
std::optional<std::filesystem::path> xdg_dir(const std::function<const char*(const char*)>& getenv, const char* var,
                                             std::string_view fallback_below_home) {
  if (const char* v = getenv(var); v != nullptr && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / fallback_below_home;
  return std::nullopt;
}

}  // namespace

// getenv is passed in, so resolution can run against any environment. Each folder stays empty on
// its own when its base cannot be found.
Folders resolve_folders(std::string_view bundle_id, const std::function<const char*(const char*)>& getenv) {
  Folders f;
  if (auto d = xdg_dir(getenv, "XDG_DATA_HOME", ".local/share")) f.data = *d / bundle_id;
  if (auto d = xdg_dir(getenv, "XDG_STATE_HOME", ".local/state")) f.logs = *d / bundle_id / "logs";
  if (auto d = xdg_dir(getenv, "XDG_CONFIG_HOME", ".config")) f.autostart = *d / "autostart";
  return f;
}

// Each key that fields->get finds overwrites the default in s; other fields keep Settings'
// defaults. The indices passed to get follow the order of the known list in parse_settings.
Result<Settings> read_settings(const Json& value) {
  auto fields = request::Fields::open(value, settings_record, settings_field_count);
  if (!fields) return std::move(fields).take_error();
  Settings s;
  auto text = [&](std::string_view key, std::size_t i, std::string& out) -> Status {
    if (const Json* v = fields->get(key, i)) {
      auto r = request::read_string(*v);
      if (!r) return std::move(r).take_error();
      out = std::move(r).value();
    }
    return ok();
  };
  auto flag = [&](std::string_view key, std::size_t i, bool& out) -> Status {
    if (const Json* v = fields->get(key, i)) {
      auto r = request::read_bool(*v);
      if (!r) return std::move(r).take_error();
      out = *r;
    }
    return ok();
  };
  // All five statuses are computed while the list is built, before any is checked. The loop only
  // reports the first failure in list order.
  for (Status st : {text("pos", 0, s.pos), text("customUrl", 1, s.customUrl), flag("keepInTray", 2, s.keepInTray),
                    flag("autostart", 3, s.autostart), flag("orderPopups", 4, s.orderPopups)}) {
    if (!st) return std::move(st).take_error();
  }
  // zoom is read on its own because it is the one numeric field.
  if (const Json* v = fields->get("zoom", 5)) {
    auto r = request::read_f64(*v);
    if (!r) return std::move(r).take_error();
    s.zoom = *r;
  }
  if (Status st = flag("trayHintShown", 6, s.trayHintShown); !st) return std::move(st).take_error();
  return s;
}

Result<Settings> parse_settings(std::string_view text) {
  static constexpr std::array<std::string_view, settings_field_count> known = {
      "pos", "customUrl", "keepInTray", "autostart", "orderPopups", "zoom", "trayHintShown"};
  std::array<bool, settings_field_count> seen{};
  bool repeated = false;
  // Watches only top-level keys (depth 1) and flags a known key seen twice. Unknown keys are
  // ignored here.
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < known.size(); ++i) {
        if (key == known[i]) {
          if (seen[i]) repeated = true;
          seen[i] = true;
        }
      }
    }
    return true;
  };
  Json value = parse_or_discarded(text, callback);
  if (value.is_discarded()) return fail("invalid JSON");
  // A duplicate known key is an error only when the top level is an object; any other top-level
  // value is left to read_settings to reject.
  if (repeated && value.is_object()) return fail("duplicate field");
  return read_settings(value);
}

// Writes the shortest round-trip text, shaped like a JSON float: 1 becomes "1.0", 1e+300 becomes
// "1e300", 1.5e-07 becomes "1.5e-7". A value that is not finite becomes "null".
std::string zoom_text(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, end);
  auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // Exponent form as the shortest-float writers print it: 1e300, 1.5e-7.
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
  // Strips leading zeros from the exponent but always keeps at least one digit.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// NaN and infinities become JSON null, matching zoom_text.
Json serialize_zoom(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json settings_json(const Settings& s) {
  return Json{{"pos", s.pos},
              {"customUrl", s.customUrl},
              {"keepInTray", s.keepInTray},
              {"autostart", s.autostart},
              {"orderPopups", s.orderPopups},
              {"zoom", serialize_zoom(s.zoom)},
              {"trayHintShown", s.trayHintShown}};
}

// Written by hand to fix the key order and layout. zoom goes through zoom_text, so it keeps a
// decimal point.
std::string settings_file_text(const Settings& s) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\n";
  out += "  \"pos\": " + json_quote(s.pos) + ",\n";
  out += "  \"customUrl\": " + json_quote(s.customUrl) + ",\n";
  out += std::string("  \"keepInTray\": ") + flag(s.keepInTray) + ",\n";
  out += std::string("  \"autostart\": ") + flag(s.autostart) + ",\n";
  out += std::string("  \"orderPopups\": ") + flag(s.orderPopups) + ",\n";
  out += "  \"zoom\": " + zoom_text(s.zoom) + ",\n";
  out += std::string("  \"trayHintShown\": ") + flag(s.trayHintShown) + "\n";
  out += "}";
  return out;
}

std::optional<std::filesystem::path> settings_path(const Folders& folders) {
  if (!folders.data) return std::nullopt;
  return *folders.data / "settings.json";
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_size) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps open from
  // waiting on a FIFO. The fstat check then admits only regular files within the size limit.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uintmax_t>(st.st_size) <= max_size) {
    // The file may grow while it is read: one byte more than allowed is
    // enough to know it is too large.
    std::string content(max_size + 1, '\0');
    std::size_t got = 0;
    bool failed = false;
    // Reads until end of file, a read error, or max_size+1 bytes, and retries on EINTR.
    while (got < content.size()) {
      ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A read error or more than max_size bytes gives nullopt, as does any failed open or stat.
    if (!failed && got <= max_size) {
      content.resize(got);
      out = std::move(content);
    }
  }
  ::close(fd);
  return out;
}

// Any failure along the way (no folder, no readable file, bad JSON) gives default Settings, and
// nothing is reported.
Settings load_settings(const Folders& folders) {
  auto path = settings_path(folders);
  if (!path) return Settings{};
  auto text = read_regular_file(*path, max_settings_file_size);
  if (!text) return Settings{};
  auto parsed = parse_settings(*text);
  return parsed ? std::move(parsed).value() : Settings{};
}

namespace {

// The process id in a temporary name of replace_file ("<name>.tmp-<pid>-<n>").
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view prefix) {
  // Example: "settings.json.tmp-4242-17" with prefix "settings.json.tmp-" gives 4242.
  // "settings.json.tmp-4242", which has no dash after the number, gives nullopt.
  if (!name.starts_with(prefix)) return std::nullopt;
  auto rest = name.substr(prefix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') return std::nullopt;
  return pid;
}

// A process killed between creating its temporary file and the rename
// leaves the file behind; the next replacement of the same file removes
// those whose process has gone. Best effort: errors leave files in place.
void remove_abandoned_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path(), ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto owner = temporary_owner(it->path().filename().string(), prefix);
    // The current process's own temporary files are never removed here.
    if (!owner || *owner == ::getpid()) continue;
    // Signal 0 only tests whether the process exists. Only ESRCH counts as gone, so EPERM (a
    // process that exists but belongs to someone else) keeps the file.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to ask
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace

// The pid plus a random number makes the name unique. O_EXCL makes creation fail instead of
// reusing an existing file.
Status replace_file(const std::filesystem::path& path, std::string_view content) {
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(crypto::random_u32());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      // A failed write removes the partial temporary file before reporting.
      return fail(std::error_code(err, std::generic_category()).message());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The descriptor is closed whichever step fails, and the first failure is
  // the one reported.
  int sync_error = ::fsync(fd) != 0 ? errno : 0;
  // A close failure is kept only when fsync succeeded. Syncing before the rename puts the content
  // on disk before the new name makes it visible.
  if (::close(fd) != 0 && sync_error == 0) sync_error = errno;
  if (sync_error != 0) {
    ::unlink(tmp.c_str());
    return fail(std::error_code(sync_error, std::generic_category()).message());
  }
  // rename replaces the target in one step, so a reader sees either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(std::error_code(err, std::generic_category()).message());
  }
  // The sweep runs only after a successful replacement.
  remove_abandoned_temporaries(path);
  return ok();
}

// Creates the data folder first. With no data folder the result is "no config folder".
Status save_settings(const Folders& folders, const Settings& settings) {
  auto path = settings_path(folders);
  if (!path) return fail("no config folder");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.message());
  return replace_file(*path, settings_file_text(settings));
}

// Quotes one argument for a desktop entry Exec line. Quotes are added for an empty argument or one
// with a reserved character, and '%' is doubled either way. Inside quotes each backslash becomes
// four characters. Example: /opt/My App/halvi is wrapped in double quotes.
std::string quote_exec_argument(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  bool needs_quotes = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  if (needs_quotes) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";  // field codes
    } else if (needs_quotes && (c == '"' || c == '`' || c == '$')) {
      out += '\\';
      out += c;
    } else if (c == '\\') {
      // Quoting turns it into \\; the string escape rule then doubles each.
      out += needs_quotes ? "\\\\\\\\" : "\\\\";
    } else if (c == '\n') {
      // A newline is written as the two characters backslash and n.
      out += "\\n";
    } else {
      out += c;
    }
  }
  if (needs_quotes) out += '"';
  return out;
}

// Only the executable path is quoted; hidden_argument is appended after a space as it stands.
std::string autostart_entry_text(const std::filesystem::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Halvi\n"
         "Comment=Halvi desktop app\n"
         "Exec=" +
         quote_exec_argument(exe.string()) + " " + std::string(hidden_argument) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Disabling removes the entry file. A file that is already absent is no error, so disabling twice
// succeeds.
Status set_autostart(const Folders& folders, std::string_view bundle_id, bool enabled,
                     const std::filesystem::path& exe) {
  if (!folders.autostart) return fail("no autostart folder");
  auto path = *folders.autostart / (std::string(bundle_id) + ".desktop");
  std::error_code ec;
  if (!enabled) {
    std::filesystem::remove(path, ec);
    if (ec) return fail(ec.message());
    return ok();
  }
  std::filesystem::create_directories(*folders.autostart, ec);
  if (ec) return fail(ec.message());
  return replace_file(path, autostart_entry_text(exe));
}

// Trims whitespace, parses, and accepts only what is_trusted_url accepts. The parsed URL is
// returned so that callers can use its href.
std::optional<url::Url> check_custom_url(std::string_view text) {
  auto address = url::parse(unicode::trim(text));
  if (!address || !is_trusted_url(*address)) return std::nullopt;
  return std::move(address).value();
}

// "custom" uses the checked custom address and falls back to the default POS address when the
// check fails. "beta" always gets the default POS address. Any other pos gets the launch address
// with form-encoded shell, version and machineId parameters.
std::string start_url(const Settings& settings, std::string_view machine_id, std::string_view version) {
  if (settings.pos == "custom") {
    if (auto address = check_custom_url(settings.customUrl)) return address->href();
    return std::string(build::default_pos_url);
  }
  if (settings.pos == "beta") return std::string(build::default_pos_url);
  std::string out(build::launch_url);
  out += "?electron=28&shell=";
  out += url::form_urlencode(build::shell_word);
  out += "&version=";
  out += url::form_urlencode(version);
  out += "&machineId=";
  out += url::form_urlencode(machine_id);
  return out;
}

}  // namespace config

}  // namespace halvi
