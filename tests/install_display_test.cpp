// The program as an installed desktop application: the layout `cmake
// --install` stages, its desktop entry and icons, the window class and
// application id that match them, the files a distribution expects beside
// the program (copyright, changelog, manual page, AppStream entry), the Debian
// package checked by lintian, installed, started and removed, the hardening
// the program is built with, and a restart after an upgrade has renamed a new
// program file over the running one.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "config.hpp"
#include "desktop.hpp"
#include "halvi/build_config.hpp"
#include "process.hpp"
#include "version.hpp"

using namespace halvi;
using namespace halvi::testing;
namespace fs = std::filesystem;

namespace {

const std::string bundle_id(build::bundle_identifier);

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A command's exit code and its output (standard output and error together).
struct Ran {
  int code = -1;
  std::string output;
};

Ran run_command(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  process::Spec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.capture_stdout = spec.capture_stderr = true;
  auto r = process::run(spec);
  if (r.failure) return {-1, r.failure->text};
  return {r.outcome.exited ? r.outcome.exit_code : 128 + r.outcome.signal, r.outcome.out + r.outcome.err};
}

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> entry_keys(const fs::path& path) {
  std::map<std::string, std::string> keys;
  std::istringstream in(read_text(path));
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') in_group = line == "[Desktop Entry]";
    auto eq = line.find('=');
    if (in_group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// Decodes a whole PNG file; its width and height, or {0, 0} when it does not decode.
std::pair<unsigned, unsigned> png_size(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {0, 0};
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {0, 0};
  return {image.width, image.height};
}

// `cmake --install` of this build with `prefix`, into the staging folder `stage`.
Ran stage_install(const fs::path& stage, const std::string& prefix) {
  return run_command({"cmake", "--install", HALVI_BINARY_DIR, "--prefix", prefix}, {{"DESTDIR", stage.string()}});
}

std::string autostart_entry(const Desktop& desktop) {
  return read_text(desktop.autostart_dir() / (bundle_id + ".desktop"));
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "halvi-install-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Whether `tool` is on PATH; tests that need a checking tool skip without it.
bool have_tool(const std::string& tool) { return run_command({"sh", "-c", "command -v " + tool}).code == 0; }

#define REQUIRE_TOOL(tool, package) \
  if (!have_tool(tool))             \
  GTEST_SKIP() << tool << " is not installed (Debian package " << package << ", which scripts/setup.sh installs)"

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of a checker's report that are errors or warnings ("E: ...", "W: ...").
std::vector<std::string> complaints(const std::string& report) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(report))
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) out.push_back(line);
  return out;
}

// The Debian package of the tree the tests run from, made in `out`; its path,
// or an empty path with cpack's output in `log`.
fs::path build_package(const fs::path& out, std::string& log) {
  auto packed = run_command(
      {"cpack", "-G", "DEB", "--config", std::string(HALVI_BINARY_DIR) + "/CPackConfig.cmake", "-B", out.string()});
  log = packed.output;
  std::string arch = run_command({"dpkg", "--print-architecture"}).output;
  arch.erase(arch.find_last_not_of("\n") + 1);
  auto deb = out / ("halvi-desktop_" + app_version + "_" + arch + ".deb");
  return packed.code == 0 && fs::is_regular_file(deb) ? deb : fs::path();
}

// What hardening-check reports of a program, by property: "Stack protected"
// -> "yes", ...
std::map<std::string, std::string> hardening_of(const fs::path& program) {
  std::map<std::string, std::string> found;
  for (const auto& line : lines_of(run_command({"hardening-check", program.string()}).output)) {
    auto colon = line.find(": ");
    if (line.rfind(" ", 0) == 0 && colon != std::string::npos)
      found[line.substr(1, colon - 1)] = line.substr(colon + 2);
  }
  return found;
}

// The properties that the flags of a hardened build give an executable, as
// hardening-check names them: PIE, -fstack-protector-strong,
// -D_FORTIFY_SOURCE, -Wl,-z,relro and -Wl,-z,now.
void expect_hardened(const fs::path& program) {
  SCOPED_TRACE(program.string());
  auto found = hardening_of(program);
  for (const char* property :
       {"Position Independent Executable", "Stack protected", "Read-only relocations", "Immediate binding"})
    EXPECT_EQ(found[property], "yes") << property;
  EXPECT_EQ(found["Fortify Source functions"].rfind("yes", 0), 0u) << found["Fortify Source functions"];
}

bool package_installed() {
  auto r = run_command({"dpkg-query", "-W", "-f=${Status}", "halvi-desktop"});
  return r.code == 0 && r.output.find(" installed") != std::string::npos;
}

// dpkg waits for no one: another install on the machine holds its lock for a moment.
Ran dpkg(std::vector<std::string> args) {
  args.insert(args.begin(), "dpkg");
  Ran r;
  wait_until(
      [&] {
        r = run_command(args);
        return r.output.find("locked by another process") == std::string::npos;
      },
      300s);
  return r;
}

}  // namespace

TEST(Install, StagedLayoutIsAValidDesktopApplication) {
  TempDir stage;
  struct Case {
    std::string prefix, exec;
  };
  // A prefix with a space is one quoted argument of Exec.
  for (const Case& c :
       {Case{"/usr", "/usr/bin/halvi-desktop"}, Case{"/opt/Halvi POS", "\"/opt/Halvi POS/bin/halvi-desktop\""}}) {
    SCOPED_TRACE(c.prefix);
    auto installed = stage_install(stage.path, c.prefix);
    ASSERT_EQ(installed.code, 0) << installed.output;
    fs::path root = stage.path / fs::path(c.prefix).relative_path();

    auto program = root / "bin" / "halvi-desktop";
    ASSERT_TRUE(fs::is_regular_file(program));
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);

    auto entry = root / "share" / "applications" / (bundle_id + ".desktop");
    ASSERT_TRUE(fs::is_regular_file(entry));
    auto validated = run_command({"desktop-file-validate", entry.string()});
    EXPECT_EQ(validated.code, 0) << validated.output;
    EXPECT_EQ(validated.output, "");  // no warning or hint either
    auto keys = entry_keys(entry);
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "Halvi");
    EXPECT_EQ(keys["Comment"], "Halvi desktop app");
    EXPECT_EQ(keys["Exec"], c.exec);  // the installed program, not the build's
    EXPECT_EQ(keys["Icon"], bundle_id);
    EXPECT_EQ(keys["StartupWMClass"], bundle_id);
    EXPECT_NE(keys["Categories"], "");
    EXPECT_EQ(keys["GenericName"], "Point of Sale");
    EXPECT_EQ(keys["Keywords"], "POS;point of sale;receipt;printer;orders;");
    // Every launch shows a window, or brings the running one forward, which
    // ends the launch feedback.
    EXPECT_EQ(keys["StartupNotify"], "true");
    EXPECT_EQ(keys["X-GNOME-UsesNotifications"], "true");

    auto icons = root / "share" / "icons" / "hicolor";
    for (unsigned size : {32u, 128u, 256u}) {
      auto icon = icons / (std::to_string(size) + "x" + std::to_string(size)) / "apps" / (bundle_id + ".png");
      EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
    }
    // The scalable mark renders at any size.
    auto svg = icons / "scalable" / "apps" / (bundle_id + ".svg");
    ASSERT_TRUE(fs::is_regular_file(svg));
    auto rendered = stage.path / "mark-512.png";
    auto converted = run_command({"rsvg-convert", "-w", "512", "-h", "512", "-o", rendered.string(), svg.string()});
    ASSERT_EQ(converted.code, 0) << converted.output;
    EXPECT_EQ(png_size(rendered), std::make_pair(512u, 512u));
  }

  // The login item the program writes is a valid entry too.
  auto login = stage.path / (bundle_id + "-login.desktop");
  std::ofstream(login) << config::autostart_entry_text("/opt/Halvi POS/bin/halvi-desktop");
  auto validated = run_command({"desktop-file-validate", login.string()});
  EXPECT_EQ(validated.code, 0) << validated.output;
}

TEST(Install, TheDocumentationNamesThisVersion) {
  TempDir stage;
  auto installed = stage_install(stage.path, "/usr");
  ASSERT_EQ(installed.code, 0) << installed.output;
  auto doc = stage.path / "usr/share/doc/halvi-desktop";
  EXPECT_EQ(read_text(doc / "copyright")
                .rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
            0u);
  // The changelog's newest entry is this version (lintian checks its form).
  auto changelog = stage.path / "changelog";
  ASSERT_EQ(
      run_command({"sh", "-c", "gzip -dc '" + (doc / "changelog.gz").string() + "' > '" + changelog.string() + "'"})
          .code,
      0);
  auto parsed = run_command({"dpkg-parsechangelog", "-l", changelog.string(), "-S", "Version"});
  EXPECT_EQ(parsed.output, app_version + "\n");
}

TEST(Install, TheManualPageRenders) {
  REQUIRE_TOOL("man", "man-db");
  TempDir stage;
  auto installed = stage_install(stage.path, "/usr");
  ASSERT_EQ(installed.code, 0) << installed.output;
  auto page = stage.path / "usr/share/man/man1/halvi-desktop.1.gz";
  ASSERT_TRUE(fs::is_regular_file(page));
  // Wide enough that no file name is hyphenated at a line end.
  auto shown = run_command({"man", "--warnings", "-l", page.string()}, {{"MANWIDTH", "160"}, {"LC_ALL", "C.UTF-8"}});
  ASSERT_EQ(shown.code, 0) << shown.output;
  EXPECT_EQ(shown.output.find("warning"), std::string::npos) << shown.output;  // none from groff
  EXPECT_EQ(shown.output.find('@'), std::string::npos) << shown.output;        // every setting filled in
  for (const std::string& part : std::vector<std::string>{
           "NAME", "SYNOPSIS", "--hidden", "FILES", "$XDG_DATA_HOME/" + bundle_id + "/settings.json",
           "$XDG_DATA_HOME/" + bundle_id + "/machine-id", "$XDG_STATE_HOME/" + bundle_id + "/logs/",
           "$XDG_CONFIG_HOME/autostart/" + bundle_id + ".desktop", "EXIT STATUS", "Halvi desktop " + app_version})
    EXPECT_NE(shown.output.find(part), std::string::npos) << part << "\n" << shown.output;
}

TEST(Install, TheAppStreamEntryValidatesAndNamesTheDesktopEntry) {
  REQUIRE_TOOL("appstreamcli", "appstream");
  TempDir stage;
  auto installed = stage_install(stage.path, "/usr");
  ASSERT_EQ(installed.code, 0) << installed.output;
  auto entry = stage.path / "usr/share/metainfo" / (bundle_id + ".metainfo.xml");
  ASSERT_TRUE(fs::is_regular_file(entry));
  auto validated = run_command({"appstreamcli", "validate", "--no-net", "--pedantic", entry.string()});
  EXPECT_EQ(validated.code, 0) << validated.output;
  EXPECT_EQ(complaints(validated.output), std::vector<std::string>{}) << validated.output;
  // What a software centre joins to the installed application.
  auto text = read_text(entry);
  for (const std::string& part : std::vector<std::string>{
           "<id>" + bundle_id + "</id>", "<launchable type=\"desktop-id\">" + bundle_id + ".desktop</launchable>",
           "<icon type=\"stock\">" + bundle_id + "</icon>", "<binary>halvi-desktop</binary>",
           "<release version=\"" + app_version + "\"", "<content_rating type=\"oars-1.1\">"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  EXPECT_TRUE(fs::is_regular_file(stage.path / "usr/share/applications" / (bundle_id + ".desktop")));
}

TEST(Install, TheInstalledProgramNamesItselfAndMatchesItsEntry) {
  TempDir stage;
  auto installed = stage_install(stage.path, "/usr");
  ASSERT_EQ(installed.code, 0) << installed.output;
  auto program_file = stage.path / "usr" / "bin" / "halvi-desktop";
  auto keys = entry_keys(stage.path / "usr" / "share" / "applications" / (bundle_id + ".desktop"));

  Desktop desktop;
  Program program(desktop, ProgramOptions().file(program_file));
  ASSERT_TRUE(program.wait_ready()) << program.output();
  // The application id on the bus is the entry's name, and the window's
  // class is its StartupWMClass.
  EXPECT_TRUE(desktop.name_has_owner(bundle_id));
  ASSERT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; })) << program.output();
  EXPECT_EQ(desktop.windows("Halvi")[0].wm_class, keys["StartupWMClass"]);
  // The login item starts the program from where it is installed.
  EXPECT_EQ(entry_keys(desktop.autostart_dir() / (bundle_id + ".desktop"))["Exec"],
            program_file.string() + " --hidden");
}

TEST(Install, RestartAfterAnUpgradeRunsTheNewProgram) {
  Desktop desktop;
  auto dir = desktop.root() / "opt";
  fs::create_directories(dir);
  auto installed = dir / "halvi-desktop";
  fs::copy_file(Program::program_path(true), installed);
  Program program(desktop, ProgramOptions().automate().with_probe().file(installed).arg("--hidden"));
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  const std::string exec = "Exec=" + installed.string() + " --hidden\n";
  EXPECT_NE(autostart_entry(desktop).find(exec), std::string::npos) << autostart_entry(desktop);

  // An upgrade as a package manager does it: the new file beside the old,
  // then renamed over it.
  auto next = dir / "halvi-desktop.new";
  fs::copy_file(Program::program_path(true), next);
  std::ofstream(next, std::ios::app) << "new version";  // trailing bytes: still the same program, another file
  struct stat new_file {};
  ASSERT_EQ(::stat(next.c_str(), &new_file), 0);
  fs::rename(next, installed);

  // The running (old) program writes its login item after the upgrade.
  fs::remove(desktop.autostart_dir() / (bundle_id + ".desktop"));
  auto saved = invoke(driver, "hv_settings_set", {{"settings", {{"autostart", true}}}});
  ASSERT_TRUE(saved.contains("resolved")) << saved;
  EXPECT_EQ(autostart_entry(desktop).find("(deleted)"), std::string::npos) << autostart_entry(desktop);
  EXPECT_NE(autostart_entry(desktop).find(exec), std::string::npos) << autostart_entry(desktop);

  // A restart replaces the process with the new file.
  (void)invoke(driver, "probe_restart", Json::object());  // the window may be gone before the answer arrives
  ASSERT_TRUE(wait_until([&] { return program.starts() == 2; })) << program.output();
  auto proc_exe = fs::path("/proc") / std::to_string(program.pid()) / "exe";
  struct stat running {};
  ASSERT_EQ(::stat(proc_exe.c_str(), &running), 0);
  EXPECT_EQ(running.st_ino, new_file.st_ino);
  EXPECT_EQ(fs::read_symlink(proc_exe), installed);
  EXPECT_TRUE(wait_until([&] { return desktop.activate_action("menu", "-").ok(); }));
  EXPECT_EQ(autostart_entry(desktop).find("(deleted)"), std::string::npos) << autostart_entry(desktop);
  EXPECT_NE(autostart_entry(desktop).find(exec), std::string::npos) << autostart_entry(desktop);
  ASSERT_TRUE(desktop.activate_action("menu", "quit").ok());
  EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
}

TEST(Package, TheDebianPackageInstallsStartsAndIsRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing the Debian package with dpkg needs root (CI runs as root)";
  if (package_installed())
    GTEST_SKIP() << "halvi-desktop is already installed on this machine; the test would replace and remove it";
  REQUIRE_NAME_MAPPING();

  // The package of the tree the tests run from, built beside it.
  TempDir out;
  std::string log;
  auto deb = build_package(out.path, log);
  ASSERT_FALSE(deb.empty()) << log;

  // Its dependencies come from the libraries the program links.
  auto depends = run_command({"dpkg-deb", "-f", deb.string(), "Depends"}).output;
  EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libgtk-3-0"), std::string::npos) << depends;
  auto contents = run_command({"dpkg-deb", "-c", deb.string()}).output;
  EXPECT_NE(contents.find("./usr/bin/halvi-desktop"), std::string::npos) << contents;
  EXPECT_NE(contents.find("./usr/share/applications/" + bundle_id + ".desktop"), std::string::npos) << contents;

  struct Removal {  // also when the test stops half-way
    ~Removal() {
      if (package_installed()) dpkg({"-r", "halvi-desktop"});
    }
  };
  auto installed = dpkg({"-i", deb.string()});
  Removal removal;
  ASSERT_EQ(installed.code, 0) << installed.output;
  ASSERT_TRUE(package_installed());
  EXPECT_NE(read_text("/usr/share/applications/" + bundle_id + ".desktop").find("Exec=/usr/bin/halvi-desktop\n"),
            std::string::npos);
  if (have_tool("hardening-check")) expect_hardened("/usr/bin/halvi-desktop");
  if (have_tool("man")) {
    EXPECT_EQ(run_command({"man", "-w", "halvi-desktop"}).output, "/usr/share/man/man1/halvi-desktop.1.gz\n");
  }

  {
    Desktop desktop(DesktopOptions().with_https());
    desktop.serve("shop/index.html", "<!doctype html><title>Shop</title><p>POS</p>");
    const std::string pos = desktop.https_url("pos.halvi.example", "/shop/index.html");
    desktop.write_settings({{"pos", "custom"}, {"customUrl", pos}});
    // The installed program is the shipped one, which WebDriver cannot drive:
    // the test's server shows what its window loaded.
    Program program(desktop, ProgramOptions().file("/usr/bin/halvi-desktop").with_mapped_names());
    ASSERT_TRUE(program.wait_ready()) << program.output();
    auto pos_served = [&] {
      for (const auto& r : desktop.https_requests())
        if (r.value("method", "") == "GET" && r.value("path", "") == "/shop/index.html") return true;
      return false;
    };
    // The start page came up from the installed program and went on to the POS.
    ASSERT_TRUE(wait_until(pos_served, 60s)) << program.output();
    EXPECT_EQ(entry_keys(desktop.autostart_dir() / (bundle_id + ".desktop"))["Exec"],
              "/usr/bin/halvi-desktop --hidden");
    ASSERT_TRUE(desktop.activate_action("menu", "quit").ok());
    EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
  }

  auto removed = dpkg({"-r", "halvi-desktop"});
  EXPECT_EQ(removed.code, 0) << removed.output;
  EXPECT_FALSE(package_installed());
  EXPECT_FALSE(fs::exists("/usr/bin/halvi-desktop"));
  EXPECT_FALSE(fs::exists("/usr/share/applications/" + bundle_id + ".desktop"));
}

TEST(Package, TheDebianPackagePassesLintian) {
  REQUIRE_TOOL("lintian", "lintian");
  TempDir out;
  std::string log;
  auto deb = build_package(out.path, log);
  ASSERT_FALSE(deb.empty()) << log;
  auto checked = run_command({"lintian", "--fail-on", "error,warning", "--no-tag-display-limit", deb.string()});
  EXPECT_EQ(checked.code, 0) << checked.output;
  EXPECT_EQ(complaints(checked.output), std::vector<std::string>{}) << checked.output;

  // The homepage is the vendor's site; the files lintian looks for are there.
  EXPECT_EQ(run_command({"dpkg-deb", "-f", deb.string(), "Homepage"}).output,
            "https://" + std::string(build::vendor_domain) + "/\n");
  auto contents = run_command({"dpkg-deb", "-c", deb.string()}).output;
  for (const std::string& file : std::vector<std::string>{
           "./usr/share/doc/halvi-desktop/copyright", "./usr/share/doc/halvi-desktop/changelog.gz",
           "./usr/share/man/man1/halvi-desktop.1.gz", "./usr/share/metainfo/" + bundle_id + ".metainfo.xml"})
    EXPECT_NE(contents.find(file + "\n"), std::string::npos) << file << "\n" << contents;
}

TEST(Package, TheProgramIsBuiltWithDebiansHardening) {
#if !HALVI_HARDENED
  GTEST_SKIP() << "this tree is built without hardening (HALVI_HARDEN=OFF)";
#endif
  REQUIRE_TOOL("hardening-check", "devscripts");
  // The built program, and the stripped one that the package holds.
  const fs::path built = fs::path(HALVI_BINARY_DIR) / "src/shell/halvi-desktop";
  expect_hardened(built);
  TempDir out;
  std::string log;
  auto deb = build_package(out.path, log);
  ASSERT_FALSE(deb.empty()) << log;
  ASSERT_EQ(run_command({"dpkg-deb", "-x", deb.string(), (out.path / "root").string()}).code, 0);
  expect_hardened(out.path / "root/usr/bin/halvi-desktop");

  // Each of the program's sources is compiled with the flags Debian's
  // dpkg-buildflags gives for full hardening, and with stack-clash and
  // control-flow protection, which hardening-check cannot always see.
  std::vector<std::string> flags = {"-fstack-protector-strong", "-fstack-clash-protection", "-D_FORTIFY_SOURCE=2",
                                    "-Werror=format-security"};
#if defined(__x86_64__)
  flags.push_back("-fcf-protection");
#endif
  for (const char* kind : {"CPPFLAGS", "CXXFLAGS"}) {
    auto debian = run_command({"dpkg-buildflags", "--get", kind}, {{"DEB_BUILD_MAINT_OPTIONS", "hardening=+all"}});
    std::istringstream words(debian.output);
    for (std::string flag; words >> flag;)
      if (flag.rfind("-fstack-", 0) == 0 || flag.rfind("-fcf-", 0) == 0 || flag.rfind("-mbranch-", 0) == 0 ||
          flag.rfind("-D_FORTIFY_SOURCE", 0) == 0 || flag == "-Werror=format-security")
        flags.push_back(flag);
  }
  auto commands = Json::parse(read_text(fs::path(HALVI_BINARY_DIR) / "compile_commands.json"));
  std::size_t checked = 0;
  for (const auto& entry : commands) {
    const std::string file = entry.value("file", "");
    if (file.rfind(std::string(HALVI_SOURCE_DIR) + "/src/", 0) != 0) continue;
    ++checked;
    std::istringstream words(entry.value("command", ""));
    std::vector<std::string> given;
    for (std::string word; words >> word;) given.push_back(word);
    for (const auto& flag : flags)
      EXPECT_NE(std::find(given.begin(), given.end(), flag), given.end()) << file << " lacks " << flag;
  }
  EXPECT_GT(checked, 50u);
#if defined(__x86_64__)
  // Control-flow protection marks every function's entry; the ELF note that
  // would say so is dropped by the linker because Debian 12's C start files
  // lack it.
  auto main_code = run_command({"objdump", "-d", "--no-show-raw-insn", "--disassemble=main", built.string()});
  auto entry = main_code.output.find("<main>:\n");
  ASSERT_NE(entry, std::string::npos) << main_code.output;
  EXPECT_NE(main_code.output.substr(entry, 80).find("endbr64"), std::string::npos) << main_code.output;
#endif
}
