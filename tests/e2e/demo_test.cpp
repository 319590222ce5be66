// scripts/demo as a newcomer runs it on a machine without a display: it reports that the
// console window shows the host, leaves a screenshot of the window, and Ctrl+C stops everything
// it started, down to the processes those started in turn.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The session of process `pid`, from its stat line; -1 when it is gone or a zombie.
long session_of(const std::string& stat) {
  // pid (name) state ppid pgrp session ...: the name may hold spaces, so count from its end.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4 || state == 'Z')
    return -1;
  return session;
}

std::string stat_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  return stat;
}

// Processes whose session is `sid`, each as "pid (name)".
std::vector<std::string> session_members(pid_t sid) {
  std::vector<std::string> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    std::string stat = stat_of(e->d_name);
    if (session_of(stat) == sid) out.push_back(stat.substr(0, stat.rfind(')') + 1));
  }
  ::closedir(proc);
  return out;
}

// Width and height from a PNG's header; zeros when it isn't one.
std::pair<int, int> png_size(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  unsigned char h[24] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h) || h[1] != 'P' || h[2] != 'N' || h[3] != 'G') return {0, 0};
  auto be = [&](int o) { return (h[o] << 24) | (h[o + 1] << 16) | (h[o + 2] << 8) | h[o + 3]; };
  return {be(16), be(20)};
}

TEST(Demo, ShowsTheHostInTheConsoleWindowAndCtrlCStopsEverything) {
  for (const char* tool : {"Xvfb", "pulseaudio", "dbus-daemon", "status-notifier-watcher", "xdotool", "import", "setsid"})
    if (!tessary::testing::on_path(tool)) GTEST_SKIP() << tool << " isn't installed";
  const fs::path shot = fs::path(TESSARY_BUILD_DIR) / "demo-console.png";
  fs::remove(shot);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Ctrl+C reaches a shell only where it isn't ignored: the disposition is inherited.
  ::signal(SIGINT, SIG_DFL);
  const char* home = std::getenv("HOME");
  // A session of its own, so that whatever the demo's processes start can be found afterwards.
  tessary::testing::Child demo = tessary::testing::spawn(
      {"setsid", "/bin/sh", "-c", "exec \"$0\" 2>&1", std::string(TESSARY_SOURCE_DIR) + "/scripts/demo"},
      {"PATH=/usr/bin:/bin", std::string("HOME=") + (home ? home : "/tmp"), "LANG=C.UTF-8",
       std::string("TESSARY_DEMO_BUILD=") + TESSARY_BUILD_DIR, "TESSARY_DEMO_PREPARED=1"},
      {.stdout_fd = out[1]});
  ::close(out[1]);
  ASSERT_TRUE(demo);
  // setsid made it the leader of its session and group, whose number they keep.
  const pid_t sid = demo.pid();

  // Its lines until it says the console shows the host, fails, or the bound passes.
  std::string text, line;
  bool shown = false;
  const auto deadline = std::chrono::steady_clock::now() + 480s;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    shown = text.find("demo: the console shows the host") != std::string::npos &&
            text.find("demo: running;") != std::string::npos;
  }
  std::vector<pid_t> started;
  std::smatch m;
  for (auto it = text.cbegin(); std::regex_search(it, text.cend(), m, std::regex(R"(demo: started .* pid (\d+)\n)"));
       it = m.suffix().first)
    started.push_back(std::stoi(m[1]));

  // Ctrl+C as a terminal sends it: to the whole foreground group, the demo's processes with it.
  // The leader is ours and not yet reaped, so the group's number is still this group's.
  ::kill(-sid, SIGINT);
  const auto status = demo.wait(60s);
  const bool ended = status.has_value();
  demo.stop();
  // Whatever it started and left running still holds the output: its lines end with the bound.
  const bool output_closed = tessary::testing::read_to_end(out[0], text, 30s);
  ::close(out[0]);

  ASSERT_TRUE(shown) << text;
  EXPECT_GE(started.size(), 10u) << text;
  EXPECT_EQ(png_size(shot), (std::pair<int, int>{1360, 860})) << "the screenshot isn't the console window's";
  ASSERT_TRUE(ended) << "Ctrl+C didn't end the demo\n" << text;
  EXPECT_TRUE(status->signal == 0 && status->code == 130) << status->code << "/" << status->signal << "\n" << text;
  EXPECT_NE(text.find("demo: stopped everything it started"), std::string::npos) << text;
  // A normal end that says so, also when the processes ended of the same Ctrl+C first.
  EXPECT_NE(text.find("demo: stopped by Ctrl+C"), std::string::npos) << text;
  EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;
  EXPECT_TRUE(output_closed) << "the demo's output was still open 10 s after it ended: something it started holds it";
  // What was killed may still be tearing down (a browser's helpers die with their group, but a
  // loaded machine takes its time to unmap them): the session is waited for until it is empty.
  std::vector<std::string> left = session_members(sid);
  for (const auto until = std::chrono::steady_clock::now() + 30s; !left.empty() && std::chrono::steady_clock::now() < until;
       left = session_members(sid))
    std::this_thread::sleep_for(100ms);
  for (const auto& p : left) ADD_FAILURE() << "left behind: " << p;
  // Stop them so the next test starts clean: each only while its pid is still in that session.
  for (const auto& p : left) {
    const std::string pid = p.substr(0, p.find(' '));
    tessary::testing::signal_found(std::stoi(pid), SIGKILL, [&](pid_t) { return session_of(stat_of(pid)) == sid; });
  }
}

}  // namespace
