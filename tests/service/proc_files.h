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

namespace tessary::app::service::testing {

namespace fs = std::filesystem;

// Empty when the file can't be read. The /proc files of a process that exits while it is read
// fail with ESRCH, which the stream library turns into an exception; a scan of /proc must pass
// over such a process instead.
inline std::string read_text(const fs::path& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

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
