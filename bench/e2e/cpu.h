#pragma once
// CPU time of a process tree, from /proc: what a viewer costs per wall second, summed and by
// the kind of process (its command name), so that a web engine's helpers count with the
// application that started them.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tessary::bench {

struct ProcTimes {
  std::string name;  // the command name (/proc/PID/comm)
  pid_t ppid = 0;
  long long ticks = 0;  // user and system time, in clock ticks
};

// Every process now, by pid.
inline std::map<pid_t, ProcTimes> all_processes() {
  std::map<pid_t, ProcTimes> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    // The name is between the first '(' and the last ')' and may hold spaces.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w && fields.size() < 15;) fields.push_back(w);
    if (fields.size() < 15) continue;
    ProcTimes p;
    p.name = stat.substr(open + 1, close - open - 1);
    p.ppid = static_cast<pid_t>(std::stol(fields[1]));
    p.ticks = std::stoll(fields[11]) + std::stoll(fields[12]);  // utime, stime
    out[static_cast<pid_t>(std::stol(n))] = p;
  }
  return out;
}

// The processes of the trees rooted at `roots`, with their times now.
inline std::map<pid_t, ProcTimes> tree(const std::vector<pid_t>& roots) {
  auto all = all_processes();
  std::set<pid_t> in(roots.begin(), roots.end());
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : all)
      if (!in.count(pid) && in.count(p.ppid)) grew = in.insert(pid).second || grew;
  }
  std::map<pid_t, ProcTimes> out;
  for (pid_t pid : in)
    if (all.count(pid)) out[pid] = all[pid];
  return out;
}

// Cores used by a tree between two looks at it: in total and by process kind. A process that
// started between them counts from zero; one that ended meanwhile is lost (none should).
struct CpuShare {
  double total = 0;
  std::map<std::string, double> by_kind;
};

class CpuMeter {
 public:
  explicit CpuMeter(std::vector<pid_t> roots) : roots_(std::move(roots)) { restart(); }
  void restart() {
    start_ = tree(roots_);
    t0_ = std::chrono::steady_clock::now();
  }
  CpuShare share() const {
    const auto now = tree(roots_);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    CpuShare s;
    for (const auto& [pid, p] : now) {
      auto was = start_.find(pid);
      const long long d = p.ticks - (was != start_.end() ? was->second.ticks : 0);
      const double cores = d / tick / secs;
      s.total += cores;
      s.by_kind[p.name] += cores;
    }
    return s;
  }

 private:
  std::vector<pid_t> roots_;
  std::map<pid_t, ProcTimes> start_;
  std::chrono::steady_clock::time_point t0_;
};

}  // namespace tessary::bench
