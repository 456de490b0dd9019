// The set-up scripts as they run on a new machine, with apt-get, sudo, the
// build tools and the service managers standing in: what each road would
// install, and that the set-up leaves the computer's running services alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_tools.hpp"
#include "mqtt_broker.hpp"
#include "process.hpp"

using namespace halvi;
using namespace halvi::testing;
namespace fs = std::filesystem;

namespace {

// The scripts, copied into a tree of their own, so that the roads that go on
// to build and start the program find no sources and start nothing.
class Scripts {
 public:
  Scripts() : tree_(tools_.dir() / "tree") {
    fs::create_directories(tree_ / "scripts");
    for (const char* name : {"setup.sh", "package.sh", "run.sh", "test.sh"})
      fs::copy_file(fs::path(HALVI_SOURCE_DIR) / "scripts" / name, tree_ / "scripts" / name);
    std::ofstream(tree_ / "scripts" / "fuzz.sh") << "exit 0\n";
    // Nothing is installed yet; apt-get notes what it is asked to install.
    tools_.add_script("dpkg-query", "exit 1");
    tools_.add_script("apt-get", "echo \"$@\" >> '" + tools_.file("apt").string() + "'");
    tools_.add_script("sudo", "exec \"$@\"");
    // Every service runs; each call of a service manager is noted.
    for (const char* manager : {"systemctl", "service", "invoke-rc.d", "start-stop-daemon", "pkill", "killall"})
      tools_.add_script(
          manager, "echo " + std::string(manager) + " \"$@\" >> '" + tools_.file("services").string() + "'\nexit 0");
    for (const char* tool : {"cmake", "cpack", "ctest", "ninja", "clang-format"}) tools_.add_script(tool, "exit 0");
  }

  // Runs scripts/<name> with `args`; the packages it had apt-get install.
  std::set<std::string> installs(const std::string& name, std::vector<std::string> args = {}) {
    fs::remove(tools_.file("apt"));
    process::Spec spec;
    spec.argv = {"bash", (tree_ / "scripts" / name).string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.capture_stdout = spec.capture_stderr = true;
    spec.time_limit = std::chrono::minutes(2);
    auto r = process::run(spec);
    EXPECT_FALSE(r.failure) << name;
    std::set<std::string> packages;
    std::istringstream lines(FakeTools::read(tools_.file("apt")));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb != "install") continue;
      for (std::string word; words >> word;)
        if (word[0] != '-') packages.insert(word);
    }
    return packages;
  }

  // The calls of service managers, one a line.
  std::vector<std::string> service_calls() const {
    std::vector<std::string> calls;
    std::istringstream lines(FakeTools::read(tools_.file("services")));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
  }

 private:
  FakeTools tools_;
  fs::path tree_;
};

// The tests' own peers and tools: a machine that only builds, packages or
// runs the program needs none of them.
const std::vector<std::string> test_only = {"mosquitto",
                                            "mosquitto-clients",
                                            "cups",
                                            "cups-bsd",
                                            "xvfb",
                                            "xdotool",
                                            "webkit2gtk-driver",
                                            "nodejs",
                                            "node-jsdom",
                                            "clang",
                                            "clang-format",
                                            "libgtest-dev",
                                            "libgmock-dev",
                                            "libbenchmark-dev",
                                            "lintian",
                                            "devscripts",
                                            "appstream",
                                            "desktop-file-utils"};

}  // namespace

TEST(SetupScripts, EachRoadInstallsWhatItNeedsAndNothingOfTheTests) {
  Scripts scripts;
  auto package = scripts.installs("package.sh");
  auto run = scripts.installs("run.sh");
  auto test = scripts.installs("test.sh");
  auto ci = scripts.installs("setup.sh");  // what CI runs before the tests
  for (const char* needed : {"cmake", "ninja-build", "g++", "libwebkit2gtk-4.1-dev", "dpkg-dev"})
    EXPECT_TRUE(package.contains(needed)) << needed;
  EXPECT_EQ(run, package);
  for (const auto& p : test_only) {
    EXPECT_FALSE(package.contains(p)) << p;
    EXPECT_TRUE(test.contains(p)) << p;
  }
  EXPECT_TRUE(std::includes(test.begin(), test.end(), package.begin(), package.end()));
  EXPECT_EQ(ci, test);
}

TEST(SetupScripts, LeavesARunningBrokerAndEveryServiceAlone) {
  MosquittoBroker broker;
  broker.start();
  Scripts scripts;
  (void)scripts.installs("setup.sh");
  // Asking whether a service runs is all a set-up may do with one.
  for (const auto& call : scripts.service_calls()) {
    std::istringstream words(call);
    std::string manager, verb;
    words >> manager >> verb;
    EXPECT_TRUE(manager == "systemctl" && (verb == "is-active" || verb == "is-enabled" || verb == "status")) << call;
  }
  EXPECT_EQ(broker.publish("setup/check", "still here"), 0) << broker.log_text();
}
