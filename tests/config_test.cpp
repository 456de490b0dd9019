/*
 * Tests reading, writing and saving of the settings file, the resolution of the app's folders from
 * XDG variables and HOME, and the start-at-login desktop entry. The test program defines fsync and
 * rename itself, so the library's calls reach these versions first. They log each call of the
 * current thread into file_calls, can make the next fsync calls fail with EIO, and otherwise
 * forward to the C library's function found through dlsym. With these hooks the save tests check
 * that the temporary file is synced before it is renamed, and that a failed save leaves no open
 * descriptor or stray file.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config.hpp"
#include "login_item.hpp"
#include "sandbox.hpp"

using namespace halvi;
using halvi::testing::make_odd_file;
using halvi::testing::odd_file_name;
using halvi::testing::odd_files;
using halvi::testing::OddFile;
using halvi::testing::Sandbox;

namespace {

// One parse case; when ok is false only the failure is checked and expected is unused.
struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  Settings expected;
};

// Starts from default Settings and applies one change, so a case spells out only what differs from
// the defaults.
Settings with(std::function<void(Settings&)> f) {
  Settings s;
  f(s);
  return s;
}

// How many of the next fsync calls in this process fail as a disk error would.
std::atomic<int> failing_fsyncs{0};

// While set, the fsync and rename calls of this thread, in order: "fsync
// <path of the descriptor>" and "rename <from> <to>".
thread_local std::vector<std::string>* file_calls = nullptr;

// Resolves a descriptor through its /proc/self/fd link, which names the file's resolved path;
// gives "?" when the link cannot be read.
std::string path_of_descriptor(int fd) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "?" : path.string();
}

// Counts this process's open descriptors. The directory iterator's own descriptor is counted on
// every call, so two counts still compare fairly.
std::size_t open_descriptors() {
  auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

}  // namespace

// The program's calls of fsync and rename come here (the test program
// defines the symbols, so they are found before the C library's).
extern "C" int fsync(int fd) {
  // The call is logged before any failure is injected, so failed calls show up in the log too.
  if (file_calls != nullptr) file_calls->push_back("fsync " + path_of_descriptor(fd));
  // Each failing call uses up one of the counted failures and sets errno to EIO, as a disk error
  // would.
  if (failing_fsyncs.load() > 0) {
    --failing_fsyncs;
    errno = EIO;
    return -1;
  }
  using Fn = int (*)(int);
  // The next definition in lookup order is the C library's fsync; it is looked up once and reused.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

// Logs the call, then forwards it to the C library's rename; renames are never made to fail.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (file_calls != nullptr) file_calls->push_back(std::string("rename ") + from + " " + to);
  using Fn = int (*)(const char*, const char*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

TEST(SettingsReading, RulesOfTheFile) {
  // Fields of the array form and of the Settings aggregate come in this order: pos, customUrl,
  // keepInTray, autostart, orderPopups, zoom, trayHintShown.
  const std::vector<ReadCase> cases = {
      {"only pos", R"({"pos":"custom"})", true, with([](Settings& s) { s.pos = "custom"; })},
      {"all keys",
       R"({"pos":"production","customUrl":"x","keepInTray":false,"autostart":false,"orderPopups":false,"zoom":1.5,"trayHintShown":true})",
       true, Settings{"production", "x", false, false, false, 1.5, true}},
      {"integer zoom", R"({"zoom":2})", true, with([](Settings& s) { s.zoom = 2.0; })},
      {"unknown key kept out", R"({"future":{"a":[1,2]},"pos":"beta"})", true, Settings{}},
      {"repeated unknown key", R"({"x":1,"x":2})", true, Settings{}},
      {"nested repeated key is not ours", R"({"x":{"pos":1,"pos":2}})", true, Settings{}},
      {"surrounding white space", " \n\t{\"pos\":\"a\"}\r\n ", true, with([](Settings& s) { s.pos = "a"; })},
      {"array of two", R"(["custom", "  https://pos.halvi.example/x  "])", true, with([](Settings& s) {
         // The array form keeps text as given, so the spaces around the address survive reading.
         s.pos = "custom";
         s.customUrl = "  https://pos.halvi.example/x  ";
       })},
      {"empty array", "[]", true, Settings{}},
      {"full array", R"(["a","b",false,false,false,0.5,true])", true,
       Settings{"a", "b", false, false, false, 0.5, true}},
      {"array too long", R"(["a","b",false,false,false,0.5,true,1])", false, {}},
      {"zoom as text", R"({"zoom":"1.2"})", false, {}},
      {"zoom null", R"({"zoom":null})", false, {}},
      {"pos null", R"({"pos":null})", false, {}},
      {"flag as number", R"({"keepInTray":1})", false, {}},
      {"repeated pos", R"({"pos":"a","pos":"b"})", false, {}},
      {"trailing bytes", R"({"pos":"a"} x)", false, {}},
      {"two objects", R"({}{})", false, {}},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, {}},
      {"NUL and more after the object", std::string("{\"keepInTray\":false}\0garbage", 28), false, {}},
      {"NUL right after the object", std::string("{\"keepInTray\":false}\0", 21), false, {}},
      {"deep value under an unknown key",
       "{\"future\":" + std::string(100'001, '[') + std::string(100'001, ']') + ",\"pos\":\"a\"}",
       false,
       {}},
      {"value under an unknown key at the nesting limit",
       "{\"future\":" + std::string(max_json_nesting - 1, '[') + std::string(max_json_nesting - 1, ']') +
           ",\"pos\":\"a\"}",
       true, with([](Settings& s) { s.pos = "a"; })},
      {"not a record", R"("beta")", false, {}},
      {"empty text", "", false, {}},
      {"invalid UTF-8 in a text", "{\"pos\":\"\xFF\"}", false, {}},
      {"wrong type in array", R"([1])", false, {}},
  };
  // Unknown keys may repeat, and may nest up to the limit. The limit case puts max_json_nesting -
  // 1 arrays inside the outer object, which is exactly max_json_nesting levels. A repeated known
  // key, bytes after the object, a byte-order mark or deeper nesting fail the whole text. The NUL
  // cases are built with explicit lengths, 28 and 21, that count the NUL so it stays in the
  // string.
  for (const auto& c : cases) {
    auto r = config::parse_settings(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // Expected values are compared only when both the result and the case say the text reads.
    if (r.ok() && c.ok) {
      EXPECT_EQ(r.value(), c.expected) << c.name;
    }
  }
}

TEST(SettingsReading, ErrorTextsNameTheRecord) {
  // read_settings works on parsed JSON. Its errors name the expected type or, for a long array,
  // the length: eight elements against seven fields.
  auto r = config::read_settings(Json("beta"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(invalid type: string "beta", expected struct Settings)");
  auto n = config::read_settings(Json::parse(R"({"zoom":"1.2"})"));
  EXPECT_EQ(n.error(), R"(invalid type: string "1.2", expected f64)");
  auto l = config::read_settings(Json::parse(R"([1,2,3,4,5,6,7,8])"));
  EXPECT_EQ(l.error(), "invalid length 8, expected fewer elements in array");
  auto b = config::read_settings(Json::parse(R"({"autostart":0})"));
  EXPECT_EQ(b.error(), "invalid type: integer `0`, expected a boolean");
}

TEST(SettingsWriting, ExactBytes) {
  Settings s;
  s.customUrl = "https://x.halvi.example/\"q\"\\é\n";
  // Defaults are written as pos beta, flags true, zoom 1.0 and trayHintShown false, indented by
  // two spaces in field order. Quotes, backslashes and the newline are escaped, while é stays as
  // raw UTF-8.
  EXPECT_EQ(config::settings_file_text(s),
            "{\n"
            "  \"pos\": \"beta\",\n"
            "  \"customUrl\": \"https://x.halvi.example/\\\"q\\\"\\\\é\\n\",\n"
            "  \"keepInTray\": true,\n"
            "  \"autostart\": true,\n"
            "  \"orderPopups\": true,\n"
            "  \"zoom\": 1.0,\n"
            "  \"trayHintShown\": false\n"
            "}");
}

TEST(SettingsWriting, ZoomTexts) {
  struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {1.0 + 0.1 + 0.1, "1.2000000000000002"},
      {0.5, "0.5"},
      {2.0, "2.0"},
      {1e300, "1e300"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // Zoom is written as the shortest text that reads back to the same double, with .0 added to
  // whole numbers but not to exponent forms; NaN and infinity become null.
  for (auto& c : cases) EXPECT_EQ(config::zoom_text(c.value), c.text) << c.value;
}

TEST(SettingsFile, SaveAndLoadRoundTrip) {
  Sandbox box;
  auto folders = box.folders();
  Settings s;
  // 1.0 + 0.1 + 0.1 is not exactly 1.2, so an equal read-back shows zoom is written at full
  // precision.
  s.zoom = 1.0 + 0.1 + 0.1;
  s.pos = "custom";
  s.customUrl = "https://pos.halvi.example/ünï";
  ASSERT_TRUE(config::save_settings(folders, s).ok());
  Settings back = config::load_settings(folders);
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.zoom, 1.0 + 0.1 + 0.1);
  // Nothing else is left in the folder (the temporary file was renamed).
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(*folders.data)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// The new text is on the disk before it takes the settings file's name: the
// temporary file is synced, then renamed over the file, for a first save and
// for one that replaces a file.
TEST(SettingsFile, TheTemporaryFileIsSyncedBeforeItIsRenamedOverTheFile) {
  Sandbox box;
  auto folders = box.folders();
  const auto path = *config::settings_path(folders);
  // The first pass saves with no file present; the second replaces the file just written.
  for (double zoom : {1.0, 1.5}) {
    SCOPED_TRACE(zoom);
    std::vector<std::string> calls;
    Settings s;
    s.zoom = zoom;
    // Only this thread's calls made during the save are logged, and the pointer is cleared before
    // the vector goes out of scope.
    file_calls = &calls;
    auto st = config::save_settings(folders, s);
    file_calls = nullptr;
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    // The rename names the temporary file; the fsync before it, its descriptor.
    const std::string to = " " + path.string();
    ASSERT_TRUE(calls[1].starts_with("rename " + path.string() + ".tmp-") && calls[1].ends_with(to)) << calls[1];
    // Strips the seven characters of "rename " and the trailing space and target path, leaving the
    // temporary file's name.
    const std::string temporary = calls[1].substr(7, calls[1].size() - 7 - to.size());
    // The descriptor's link gives a resolved path, so the temporary name is resolved the same way
    // before comparing.
    EXPECT_EQ(calls[0], "fsync " + std::filesystem::weakly_canonical(temporary).string());
    EXPECT_EQ(config::load_settings(folders).zoom, zoom);
  }
}

TEST(SettingsFile, AFailingFsyncLeavesNoDescriptorAndNoTemporaryFile) {
  Sandbox box;
  auto folders = box.folders();
  ASSERT_TRUE(config::save_settings(folders, Settings{}).ok());
  // The baseline is taken with the settings file already in place.
  const std::size_t before = open_descriptors();
  Settings changed;
  changed.zoom = 1.5;
  // Each of the 100 saves hits a failing fsync. A descriptor or temporary file left behind by each
  // failure would add up and show in the checks below.
  failing_fsyncs = 100;
  for (int i = 0; i < 100; ++i) {
    auto st = config::save_settings(folders, changed);
    ASSERT_FALSE(st.ok());
    // The error text is the system message for EIO.
    EXPECT_EQ(st.error(), std::error_code(EIO, std::generic_category()).message());
  }
  failing_fsyncs = 0;
  EXPECT_EQ(open_descriptors(), before);
  // The old file stands, alone.
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(*folders.data)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(config::load_settings(folders), Settings{});
  // With failures switched off, the same change saves and reads back.
  ASSERT_TRUE(config::save_settings(folders, changed).ok());
  EXPECT_EQ(config::load_settings(folders).zoom, 1.5);
}

TEST(SettingsFile, SaveRemovesTemporaryFilesOfEndedProcessesOnly) {
  Sandbox box;
  auto folders = box.folders();
  std::filesystem::create_directories(*folders.data);
  // A process that has ended, as a save killed before its rename leaves it.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Reaping the child makes its pid belong to a process that has ended.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string own = std::to_string(::getpid());
  // Only settings.json.tmp-<pid>-<n> names whose pid belongs to an ended process are removed.
  // These stay: a running pid, this process's own pid, another file's temporary, a non-numeric
  // pid, a name without the counter, and a .bak file.
  const std::vector<std::pair<std::string, bool>> files = {
      {"settings.json.tmp-" + std::to_string(ended) + "-123", false},
      {"settings.json.tmp-1-123", true},  // a running process
      {"settings.json.tmp-" + own + "-9", true},
      {"machine-id.tmp-" + std::to_string(ended) + "-123", true},  // another target's
      {"settings.json.tmp-x-1", true},
      {"settings.json.tmp-" + std::to_string(ended), true},
      {"settings.json.bak", true},
  };
  for (const auto& [name, kept] : files) Sandbox::write_file(*folders.data / name, "{");
  // The old temporary files are removed as part of the save.
  ASSERT_TRUE(config::save_settings(folders, Settings{}).ok());
  for (const auto& [name, kept] : files) EXPECT_EQ(std::filesystem::exists(*folders.data / name), kept) << name;
  EXPECT_EQ(config::load_settings(folders), Settings{});
}

TEST(SettingsFile, BadOrMissingFileGivesDefaultsAndIsNotRewritten) {
  Sandbox box;
  auto folders = box.folders();
  // A missing file gives defaults, and loading does not create it.
  EXPECT_EQ(config::load_settings(folders), Settings{});
  EXPECT_FALSE(std::filesystem::exists(*folders.data / "settings.json"));
  Sandbox::write_file(*folders.data / "settings.json", R"({"pos":"x","zoom":"1.2"})");
  // One bad field makes the whole file count as bad, so pos x is not taken either, and the file is
  // left as it was.
  EXPECT_EQ(config::load_settings(folders), Settings{});
  EXPECT_EQ(Sandbox::read_file(*folders.data / "settings.json"), R"({"pos":"x","zoom":"1.2"})");
}

TEST(SettingsFile, OddFilesCountAsAbsentAndStayUntilASave) {
  const Settings stored = with([](Settings& s) {
    s.pos = "custom";
    s.keepInTray = false;
  });
  // Each odd kind is set up fresh in its own sandbox, with elsewhere holding the stored settings.
  // A load that read through to elsewhere would return those instead of the expected defaults.
  for (OddFile kind : odd_files) {
    SCOPED_TRACE(odd_file_name(kind));
    Sandbox box;
    auto folders = box.folders();
    const auto path = *config::settings_path(folders);
    const auto elsewhere = box.root() / "elsewhere.json";
    Sandbox::write_file(elsewhere, config::settings_file_text(stored));
    make_odd_file(path, kind, elsewhere);
    const auto type = std::filesystem::symlink_status(path).type();

    EXPECT_EQ(config::load_settings(folders), Settings{});
    // Loading leaves the odd file's type as it was.
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), type);

    // The first change replaces the odd file itself, never what a link
    // points to; a folder in the way makes the save fail.
    Status saved = config::save_settings(folders, stored);
    // elsewhere keeps its own text after the save, whatever the kind.
    EXPECT_EQ(Sandbox::read_file(elsewhere), config::settings_file_text(stored));
    if (kind == OddFile::Directory) {
      EXPECT_FALSE(saved.ok());
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error();
    // After a save the path is a regular file holding the new settings.
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(config::load_settings(folders), stored);
  }
}

TEST(SettingsFile, SizeLimitAndBytesAfterANul) {
  Sandbox box;
  auto folders = box.folders();
  const auto path = *config::settings_path(folders);
  const std::string text = R"({"keepInTray":false})";
  const Settings no_tray = with([](Settings& s) { s.keepInTray = false; });
  struct Case {
    const char* name;
    std::string content;
    Settings expected;
  };
  // The first case is exactly max_settings_file_size bytes long and reads; one more space makes it
  // too big, so it gives defaults. Bytes after a NUL also make the file bad. No case rewrites the
  // file.
  const Case cases[] = {
      {"white space up to the limit", text + std::string(config::max_settings_file_size - text.size(), ' '), no_tray},
      {"one byte past the limit", text + std::string(config::max_settings_file_size - text.size() + 1, ' '),
       Settings{}},
      {"NUL and more after the object", text + std::string(1, '\0') + "garbage", Settings{}},
  };
  for (const auto& c : cases) {
    Sandbox::write_file(path, c.content);
    EXPECT_EQ(config::load_settings(folders), c.expected) << c.name;
    EXPECT_EQ(Sandbox::read_file(path), c.content) << c.name;
  }
}

TEST(SettingsFile, UnknownKeyDroppedAtNextSave) {
  Sandbox box;
  auto folders = box.folders();
  Sandbox::write_file(*folders.data / "settings.json", R"({"pos":"production","old":true})");
  Settings s = config::load_settings(folders);
  EXPECT_EQ(s.pos, "production");
  ASSERT_TRUE(config::save_settings(folders, s).ok());
  // The unknown old key is read past on load and is absent from the next saved text.
  EXPECT_EQ(Sandbox::read_file(*folders.data / "settings.json").find("old"), std::string::npos);
}

TEST(SettingsFile, NoFolderFailsToSave) {
  Folders none;
  // A Folders with no data folder fails to save and loads defaults.
  EXPECT_EQ(config::save_settings(none, Settings{}).error(), "no config folder");
  EXPECT_EQ(config::load_settings(none), Settings{});
}

TEST(SettingsFile, UnwritableFolderReportsSystemText) {
  Sandbox box;
  Folders f;
  Sandbox::write_file(box.root() / "file", "x");
  f.data = box.root() / "file" / "sub";  // a folder below a plain file
  auto st = config::save_settings(f, Settings{});
  ASSERT_FALSE(st.ok());
  // The error is the system's own text, so only its presence is checked.
  EXPECT_FALSE(st.error().empty());
}

TEST(Folders, XdgVariablesAndHome) {
  std::map<std::string, std::string> env = {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}};
  // Plays getenv over the map, returning null for names it does not hold.
  auto get = [&](const char* k) -> const char* {
    auto it = env.find(k);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  // An absolute XDG_DATA_HOME is used as is. The logs folder falls back to HOME/.local/state and
  // the autostart folder to HOME/.config/autostart.
  auto f = config::resolve_folders("id.x", get);
  EXPECT_EQ(*f.data, "/d/id.x");
  EXPECT_EQ(*f.logs, "/home/u/.local/state/id.x/logs");
  EXPECT_EQ(*f.autostart, "/home/u/.config/autostart");
  // With only a relative XDG_DATA_HOME and no HOME, neither the data folder nor the logs folder is
  // resolved.
  env = {{"XDG_DATA_HOME", "relative/path"}};
  auto none = config::resolve_folders("id.x", get);
  EXPECT_FALSE(none.data);
  EXPECT_FALSE(none.logs);
}

TEST(Autostart, EntryWrittenAndRemoved) {
  Sandbox box;
  auto folders = box.folders();
  auto entry = *folders.autostart / "id.test.desktop";
  ASSERT_TRUE(config::set_autostart(folders, "id.test", true, "/opt/Halvi App/halvi-desktop").ok());
  std::string text = Sandbox::read_file(entry);
  // A path with a space is quoted on the Exec line, followed by --hidden.
  EXPECT_NE(text.find("Exec=\"/opt/Halvi App/halvi-desktop\" --hidden\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  ASSERT_TRUE(config::set_autostart(folders, "id.test", false, "/x").ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Disabling when nothing is there is not an error.
  EXPECT_TRUE(config::set_autostart(folders, "id.test", false, "/x").ok());
}

TEST(Autostart, ExecQuoting) {
  // Plain paths stay unquoted. A space, $, quote or backslash makes the argument quoted, with $
  // and the quote escaped by one backslash and a backslash becoming four. % is doubled even
  // without quotes.
  EXPECT_EQ(config::quote_exec_argument("/usr/bin/halvi"), "/usr/bin/halvi");
  EXPECT_EQ(config::quote_exec_argument("/a b"), "\"/a b\"");
  EXPECT_EQ(config::quote_exec_argument("/a$b"), "\"/a\\$b\"");
  EXPECT_EQ(config::quote_exec_argument("/a\"b"), "\"/a\\\"b\"");
  EXPECT_EQ(config::quote_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(config::quote_exec_argument("/100%"), "/100%%");
}

TEST(Autostart, SyncFollowsTheSettingAndLogsFailures) {
  Sandbox box;
  halvi::testing::FakeShell shell;
  auto app = halvi::testing::make_app(shell, box.folders());
  // The entry is named after the test app's identifier.
  auto entry = *app->folders.autostart / "example.halvi.test.desktop";
  // sync_autostart follows the stored autostart switch: on writes the entry, off removes it.
  sync_autostart(*app);
  EXPECT_TRUE(std::filesystem::exists(entry));
  app->state->settings.lock()->autostart = false;
  sync_autostart(*app);
  EXPECT_FALSE(std::filesystem::exists(entry));

  halvi::testing::LogCapture log;
  app->folders.autostart.reset();
  app->state->settings.lock()->autostart = true;
  sync_autostart(*app);
  // Without an autostart folder the sync logs exactly one warning under the library's logger.
  EXPECT_EQ(log.count("halvi_desktop_lib", spdlog::level::warn, "autostart: no autostart folder"), 1u);
}
