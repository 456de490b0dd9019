// The shipped program as it is, except that started with "--automation" it
// lets WebDriver drive its windows: for display tests that drive the pages
// of the real program.
#include <string>
#include <vector>

#include "automation.hpp"
#include "gtk_shell.hpp"
#include "sigpipe.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  halvi::ignore_sigpipe();
  (void)halvi::program_file();
  auto host = halvi::gtk::make_host(argc, argv, halvi::probe::host_options(argc, argv));
  return halvi::run(*host, std::vector<std::string>(argv, argv + argc));
}
