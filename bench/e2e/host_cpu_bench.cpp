// The host's cost: CPU-seconds per wall second while a console watches an idle screen, typing
// and scrolling text, beside ffmpeg (x11grab + libx264 ultrafast zerolatency) and x11vnc (with
// noVNC watching in the same browser) on the same content; and the resident memory of an idle
// host agent (registered, no session).
//   bench_e2e_host_cpu [seconds per case, default 10] [idle|typing|scrolling ...: the cases, default all]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/e2e/screen_load.h"
#include "bench/e2e/vnc_reference.h"
#include "tests/e2e/rig.h"
#include "tests/fixtures/process.h"

namespace {

using namespace std::chrono_literals;
using tessary::bench::Load;

// User plus system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 precede utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Per thread name: CPU-seconds (the scheduler's run time) and the times it went to sleep (voluntary switches, about its
// wake-ups). Threads of one name (the runtime's, the blocking pool's) are added up by name
// without their number.
struct ThreadUse {
  double cpu = 0;
  long long sleeps = 0;
};
using ThreadUses = std::map<std::string, ThreadUse>;

ThreadUses thread_uses(pid_t pid) {
  ThreadUses out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir, std::filesystem::directory_options::skip_permission_denied)) {
    std::ifstream c(e.path() / "comm");
    std::string name;
    std::getline(c, name);
    if (auto dash = name.find_last_of('-'); dash != std::string::npos && dash + 1 < name.size() &&
                                             name.find_first_not_of("0123456789", dash + 1) == std::string::npos)
      name = name.substr(0, dash);
    std::ifstream st(e.path() / "status");
    std::string line;
    ThreadUse& u = out[name];
    while (std::getline(st, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.sleeps += std::atoll(line.c_str() + 24);
    // The scheduler's own account, in nanoseconds: the clock-tick counts of /proc/.../stat are
    // too coarse for a thread that runs a few milliseconds a second.
    std::ifstream sched(e.path() / "schedstat");
    unsigned long long ran_ns = 0;
    sched >> ran_ns;
    u.cpu += static_cast<double>(ran_ns) / 1e9;
  }
  return out;
}

struct Rate {
  double cpu = 0;
  ThreadUses threads;  // per wall second
};

// CPU-seconds per wall second of `pid` over `window` under `load`, in all and per thread.
Rate cpu_rate(tessary::testing::XClient& x, pid_t pid, Load load, std::chrono::seconds window) {
  tessary::bench::ScreenLoad running(x, load);
  std::this_thread::sleep_for(1s);  // past the load's first picture
  ThreadUses threads_before = thread_uses(pid);
  double before = cpu_seconds(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  double used = cpu_seconds(pid) - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Rate r{used / wall, thread_uses(pid)};
  for (auto& [name, u] : r.threads) {
    const ThreadUse was = threads_before[name];
    u.cpu = (u.cpu - was.cpu) / wall;
    u.sleeps = static_cast<long long>(static_cast<double>(u.sleeps - was.sleeps) / wall + 0.5);
  }
  return r;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_e2e_host_cpu: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto window = std::chrono::seconds(argc > 1 ? std::max(3, std::atoi(argv[1])) : 10);
  // A subset of the cases keeps a before-and-after comparison of one of them short.
  std::vector<Load> loads;
  for (int i = 2; i < argc; ++i) {
    const std::string want = argv[i];
    bool known = false;
    for (Load l : {Load::idle, Load::typing, Load::scrolling}) {
      if (want == tessary::bench::load_name(l) || (l == Load::scrolling && want == "scrolling")) {
        loads.push_back(l);
        known = true;
      }
    }
    if (!known) return fail("unknown case " + want + " (idle, typing or scrolling)");
  }
  if (loads.empty()) loads = {Load::idle, Load::typing, Load::scrolling};
  auto rig = tessary::e2e::Rig::start({.access = "open", .consent = "unattended"});
  if (!rig) return fail(rig.error());
  auto& r = **rig;
  auto& x = r.screen();
  x.fill(0, 0, x.width(), x.height(), 0xC8C8C8);
  auto code = r.code();
  if (!code) return fail(code.error());
  // Idle host: registered, nobody connected, settled.
  std::this_thread::sleep_for(3s);
  const pid_t host = r.agent_pid();
  const long idle_rss = rss_kib(host);

  if (auto o = r.open_browser(); !o) return fail(o.error());
  if (auto c = r.browser({{"do", "connect"}, {"code", *code}}); !c) return fail(c.error());
  if (auto l = r.browser({{"do", "waitState"}, {"want", "live"}}); !l) return fail(l.error());
  std::map<Load, Rate> ours;
  std::map<Load, double> ffmpeg, vnc;
  for (Load l : loads) ours[l] = cpu_rate(x, host, l, window);
  const long session_rss = rss_kib(host);

  // The session ends before the references run, so that its capture costs them nothing.
  if (auto c = r.browser({{"do", "leave"}}); !c) std::fprintf(stderr, "leave: %s\n", c.error().c_str());
  const std::string size = std::to_string(x.width()) + "x" + std::to_string(x.height());
  for (Load l : loads) {
    tessary::testing::Child f = tessary::testing::spawn({"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-framerate", "30", "-video_size", size,
                                       "-i", r.display().display(), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                       "zerolatency", "-f", "null", "-"},
                                      {"PATH=/usr/bin:/bin"});
    ffmpeg[l] = cpu_rate(x, f.pid(), l, window).cpu;
    f.stop();
  }
  std::optional<tessary::bench::VncReference> reference(std::in_place, r.display().display());
  const pid_t v = reference->server_pid();
  const std::string url = reference->viewer_url();
  bool vnc_ok = r.browser({{"do", "goto"}, {"url", url}}).has_value();
  if (vnc_ok) {
    std::this_thread::sleep_for(2s);
    for (Load l : loads) vnc[l] = cpu_rate(x, v, l, window).cpu;
  }
  reference.reset();

  std::printf("host CPU-seconds per wall second (%lld s per case, %s)\n", static_cast<long long>(window.count()), size.c_str());
  std::printf("%-16s %8s %8s %8s\n", "content", "ours", "ffmpeg", "x11vnc");
  for (Load l : loads)
    std::printf("%-16s %8.3f %8.3f %8.3f\n", tessary::bench::load_name(l), ours[l].cpu, ffmpeg[l], vnc_ok ? vnc[l] : -1.0);
  for (Load l : loads) {
    std::printf("ours, %s, per thread: CPU-s/s, sleeps/s\n", tessary::bench::load_name(l));
    ThreadUse all;
    for (const auto& [name, u] : ours[l].threads) {
      all.cpu += u.cpu;
      all.sleeps += u.sleeps;
      if (u.cpu >= 0.0005 || u.sleeps > 0) std::printf("  %-16s %8.4f %6lld\n", name.c_str(), u.cpu, u.sleeps);
    }
    std::printf("  %-16s %8.4f %6lld\n", "all", all.cpu, all.sleeps);
  }
  std::printf("host agent resident memory: idle %.1f MB, during the session %.1f MB\n", idle_rss / 1024.0,
              session_rss / 1024.0);
  return 0;
}
