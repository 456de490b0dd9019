// A private CUPS scheduler in a temporary folder. While it lives,
// CUPS_SERVER points at its socket, so `lp` and `lpstat` started by the
// program (and by the test) talk to it and to nothing else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvi::testing {

class CupsServer {
 public:
  // Starts cupsd and waits until it says "scheduler is running"; throws
  // when it does not come up.
  CupsServer();
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // A raw queue whose device is socket://127.0.0.1:PORT.
  void add_raw_queue(const std::string& name, std::uint16_t port);
  void set_default(const std::string& name);
  void remove_queue(const std::string& name);

  const std::filesystem::path& dir() const { return dir_; }
  std::string socket_path() const { return (dir_ / "cups.sock").string(); }

  // Runs a CUPS tool against this scheduler; throws when it fails.
  static void run_tool(const std::vector<std::string>& argv);

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Whether cupsd and the client tools are installed.
bool cups_available();

}  // namespace halvi::testing
