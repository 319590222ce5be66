#pragma once
// Small helpers of the service tests for the files of /proc and for commands they run.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/os/proc_text.h"

namespace tessary::app::service::testing {

namespace fs = std::filesystem;

// Empty when the file can't be read (a process that exits while it is read fails with ESRCH,
// and a scan of /proc passes over it).
inline std::string read_text(const fs::path& p) { return app::os::read_proc_text(p.string()); }

inline std::vector<std::string> nul_split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Processes whose parent is `parent` and whose first argument is `--agent`.
inline std::vector<pid_t> agents_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == "Z") continue;
    auto argv = nul_split(read_text(e.path() / "cmdline"));
    if (argv.size() > 1 && argv[1] == "--agent") out.push_back(std::stoi(name));
  }
  return out;
}

// Runs a command through the shell and throws when it fails.
inline void run_cmd(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += "'" + a + "' ";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

}  // namespace tessary::app::service::testing
