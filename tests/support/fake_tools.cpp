#include "fake_tools.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvi::testing {

FakeTools::FakeTools(Path mode) {
  std::string templ = (std::filesystem::temp_directory_path() / "halvi-tools-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place in templ's buffer, so templ then holds the created path.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  if (const char* old = std::getenv("PATH")) saved_path_ = old;
  std::string path = dir_.string();
  // In Only mode, or when PATH was unset, the folder is the whole PATH.
  if (mode == Path::Prepend && saved_path_) path += ":" + *saved_path_;
  ::setenv("PATH", path.c_str(), 1);
}

FakeTools::~FakeTools() {
  if (saved_path_)
    ::setenv("PATH", saved_path_->c_str(), 1);
  else
    ::unsetenv("PATH");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeTools::add_script(const std::string& name, const std::string& body) {
  auto p = dir_ / name;
  {
    std::ofstream out(p);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(p.c_str(), 0755);
}

void FakeTools::add_link(const std::string& name, const std::filesystem::path& target) {
  std::filesystem::create_symlink(target, dir_ / name);
}

std::string FakeTools::read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<pid_t> FakeTools::read_pids(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<pid_t> out;
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  // The state letter follows ") " after the command name. rfind finds the last ')', since the name
  // may itself contain parentheses. A missing stat file counts as ended.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace halvi::testing
