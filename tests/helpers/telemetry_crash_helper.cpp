// Child process for the crash-report tests: sets up error reporting like the
// program does, then ends in the way named by its first argument.
//   telemetry_crash_helper <mode> <dsn> <data folder> <machine id> <secret text>
// Modes: raise-segv, fault, abort, raise-fpe, raise-bus, raise-ill, throw.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "context.hpp"
#include "report_setup.hpp"
#include "telemetry.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s mode dsn folder machine-id secret\n", argv[0]);
    return 2;
  }
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

  std::string mode = argv[1];
  auto identity = halvi::build_identity();
  if (!identity) return 3;
  halvi::Folders folders;
  folders.data = argv[3];
  if (auto s = halvi::telemetry::init(*identity, argv[2], folders); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 4;
  }
  halvi::telemetry::set_user(argv[4]);
  halvi::telemetry::set_tag("pos", "beta");
  std::string secret = argv[5];
  halvi::telemetry::add_breadcrumb("navigation", "loaded " + secret);

  if (mode == "raise-segv") raise(SIGSEGV);
  if (mode == "raise-fpe") raise(SIGFPE);
  if (mode == "raise-bus") raise(SIGBUS);
  if (mode == "raise-ill") raise(SIGILL);
  if (mode == "abort") std::abort();
  if (mode == "fault") {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 5;
    *static_cast<volatile int*>(page) = 1;
  }
  if (mode == "throw") throw std::runtime_error("printer exploded: " + secret);
  return 6;
}
