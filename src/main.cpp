// The shipped program: the core on the GTK shell, which never lets WebDriver
// drive it (the test programs in tests/probe/ do).
#include "gtk_shell.hpp"
#include "sigpipe.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  halvi::ignore_sigpipe();
  (void)halvi::program_file();
  auto host = halvi::gtk::make_host(argc, argv);
  return halvi::run(*host, std::vector<std::string>(argv, argv + argc));
}
