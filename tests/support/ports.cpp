#include "ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace halvi::testing {

namespace {

bool bindable(std::uint16_t port, std::uint32_t address = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Claims `name` for this process's lifetime against the other test processes
// running at the same time: a lock on a file named after it, never released.
bool claim(const std::string& name) {
  const std::string folder = "/tmp/halvi-test-ports";
  ::mkdir(folder.c_str(), 01777);
  std::string path = folder + "/" + name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim lasts until exit
}

}  // namespace

// Ports below the kernel's ephemeral range (32768 and up), so that neither
// outgoing connections nor peers bound to port 0 take them, and claimed
// across processes, because the programs under test bind them only later.
std::uint16_t free_port() {
  static std::mutex m;
  std::lock_guard lock(m);
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int tries = 0; tries < 2000; ++tries) {
    auto port = static_cast<std::uint16_t>(pick(random));
    if (claim(std::to_string(port)) && bindable(port)) return port;
  }
  throw std::runtime_error("no free port");
}

std::string own_loopback_network() {
  static std::mutex m;
  std::lock_guard lock(m);
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::uint32_t> pick(1, 254), any(0, 255);
  for (int tries = 0; tries < 200; ++tries) {
    const std::uint32_t x = pick(random), y = any(random);
    const std::string prefix = "127." + std::to_string(x) + "." + std::to_string(y) + ".";
    if (!claim("net-" + prefix + "0")) continue;
    const std::uint32_t base = (127u << 24) | (x << 16) | (y << 8);
    bool free = true;
    for (std::uint32_t host = 0; host <= 255 && free; ++host) free = bindable(9100, base | host);
    if (free) return prefix;
  }
  throw std::runtime_error("no free loopback network");
}

}  // namespace halvi::testing
