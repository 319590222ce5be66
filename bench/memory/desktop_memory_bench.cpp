// The desktop application's memory over ten sessions of its own host, as a user has it: the
// real `tessary` (a copy that isn't installed, so it hosts in its own process and shows the
// quick-support window) on a private 1920x1080 Xvfb whose whole screen moves, tessary-relay on
// loopback, and a scripted controller that connects by the host's code, takes video for a few
// seconds and leaves. After each session has ended: the process's resident memory (VmRSS), its
// anonymous part (RssAnon, where the heaps live) and the resident part of the main heap
// ([heap], which holds every allocation below the mapping threshold when there is one arena).
// Then the same after the process has been left idle.
//   bench_desktop_memory [sessions, default 10] [seconds of video per session, default 4]
//                        [seconds idle at the end, default 45]
// TESSARY_BENCH_BIN runs another build's executable (its desktop module beside it), for a
// figure of the program before a change.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "bench/e2e/screen_load.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/xvfb.h"
#include "tests/relay/relay_process.h"
#include "tests/session/controller.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Memory {
  long rss_kib = -1, anon_kib = -1, heap_kib = -1;
};

long status_field(const std::string& status, const std::string& name) {
  auto at = status.find("\n" + name + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + name.size() + 2);
}

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string status((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  status = "\n" + status;
  m.rss_kib = status_field(status, "VmRSS");
  m.anon_kib = status_field(status, "RssAnon");
  // The [heap] mapping's own Rss line, in smaps.
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool in_heap = false;
  while (std::getline(smaps, line)) {
    if (line.find(" [heap]") != std::string::npos) {
      in_heap = true;
    } else if (in_heap && line.rfind("Rss:", 0) == 0) {
      m.heap_kib = std::atol(line.c_str() + 4);
      break;
    }
  }
  return m;
}

// The application's log (standard error), kept in a file and watched for the lines the bench
// waits on: the host's code and the ends of its sessions.
class AppLog {
 public:
  AppLog(int fd, fs::path file) : fd_(fd), file_(std::move(file)) {
    thread_ = std::thread([this] { run(); });
  }
  ~AppLog() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::optional<std::uint32_t> code() {
    std::lock_guard l(mu_);
    return code_;
  }
  int ended() {
    std::lock_guard l(mu_);
    return ended_;
  }

 private:
  void run() {
    std::ofstream out(file_);
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.write(buf, n);
      out.flush();
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::smatch m;
        std::lock_guard l(mu_);
        if (line.find("host connected to the server") != std::string::npos &&
            std::regex_search(line, m, std::regex("code=([0-9]+)")))
          code_ = static_cast<std::uint32_t>(std::stoul(m[1]));
        if (line.find("session ended") != std::string::npos) ++ended_;
      }
    }
  }
  int fd_;
  fs::path file_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<std::uint32_t> code_;
  int ended_ = 0;
};

template <class F>
bool within(std::chrono::seconds limit, F cond) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void print(const char* what, const Memory& m) {
  std::printf("%-22s %9.1f %9.1f %9.1f\n", what, m.rss_kib / 1024.0, m.anon_kib / 1024.0, m.heap_kib / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 10;
  const auto video = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 4);
  const auto idle = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 45);

  char tmpl[] = "/tmp/tessary-bench-memory-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "rt");
  fs::permissions(dir / "rt", fs::perms::owner_all);
  int code = 1;
  {
    auto x = tessary::testing::Xvfb::start({});
    if (!x) {
      std::fprintf(stderr, "bench_desktop_memory: %s\n", x.error().c_str());
      return 1;
    }
    auto screen = tessary::testing::XClient::connect(x->display());
    if (!screen) {
      std::fprintf(stderr, "bench_desktop_memory: %s\n", screen.error().c_str());
      return 1;
    }
    tessary::testing::RelayProcess relay;
    std::ofstream(dir / "config.toml") << "server = \"" << relay.address() << "\"\nserver_fp = \"\"\n"
                                       << "access = \"open\"\nconsent = \"unattended\"\n";

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 1;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DISPLAY=" + x->display(),
                                    "TESSARY_CONFIG=" + (dir / "config.toml").string(), "HOME=" + dir.string(),
                                    "XDG_RUNTIME_DIR=" + (dir / "rt").string(), "TESSARY_LOG=info", "NO_COLOR=1"};
    if (const char* extra = std::getenv("TESSARY_BENCH_APP_ENV")) {
      std::istringstream words(extra);
      for (std::string w; words >> w;) env.push_back(w);
    }
    const char* bin = std::getenv("TESSARY_BENCH_BIN");
    auto app = tessary::testing::spawn({"/bin/sh", "-c", "exec \"$0\" 2>&1", bin ? bin : TESSARY_BIN}, env,
                                       {.stdout_fd = out[1]});
    ::close(out[1]);
    AppLog log(out[0], dir / "app.log");
    const pid_t pid = app.pid();

    tessary::rt::Runtime rt({.workers = 2});
    if (!within(60s, [&] { return log.code().has_value(); })) {
      std::fprintf(stderr, "bench_desktop_memory: the application's host never registered (its log: %s)\n",
                   (dir / "app.log").c_str());
    } else {
      std::this_thread::sleep_for(3s);
      std::printf("the desktop application (pid %d), MiB:  VmRSS   RssAnon    [heap]\n", pid);
      print("registered, no session", memory_of(pid));
      code = 0;
      for (int i = 1; i <= sessions && code == 0; ++i) {
        {
          tessary::bench::ScreenLoad load(*screen, tessary::bench::Load::motion);
          tessary::testing::SessionController::Options co;
          co.handshake.control_code = *log.code();
          tessary::testing::SessionController c(rt, relay.address(), relay.fingerprint(), co);
          auto verdict = c.connect(*log.code()) ? c.handshake() : decltype(c.handshake()){};
          if (!verdict.verdict || verdict.verdict->refusal ||
              !within(60s, [&] { return c.video_records() > 0; })) {
            std::fprintf(stderr, "bench_desktop_memory: session %d showed no video\n", i);
            code = 1;
            break;
          }
          std::this_thread::sleep_for(video);
        }
        if (!within(60s, [&] { return log.ended() >= i; })) {
          std::fprintf(stderr, "bench_desktop_memory: session %d didn't end\n", i);
          code = 1;
          break;
        }
        // Past the session's own teardown (its threads end after the line).
        std::this_thread::sleep_for(2s);
        print(("after session " + std::to_string(i)).c_str(), memory_of(pid));
      }
      if (code == 0) {
        std::this_thread::sleep_for(idle);
        print(("idle " + std::to_string(idle.count()) + " s more").c_str(), memory_of(pid));
      }
    }
    app.stop(10s);
  }
  fs::remove_all(dir);
  return code;
}
