// What the system-sound thread costs while nothing plays, on a private sound server: CPU-seconds
// per wall second and wake-ups per second of `tessary-audio` with one session subscribed,
// measured over the same seconds as a bare thread that does nothing but sleep 5 ms in a loop
// (the reference: the least that a 5 ms poll can cost on this machine).
//   bench_sound_idle [seconds, default 10]

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/host/audio/audio.h"
#include "base/rt/thread.h"
#include "bench/sound/system_sound.h"
#include "tests/fixtures/pulse.h"

using namespace tessary::app;

namespace {

struct ThreadCost {
  double cpu = 0;             // seconds
  unsigned long long wakes = 0;  // voluntary context switches
};

// The thread of this process called `name`; 0 when there is none.
pid_t thread_named(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) found = static_cast<pid_t>(std::atol(e->d_name));
  }
  closedir(d);
  return found;
}

ThreadCost cost_of(pid_t tid) {
  ThreadCost c;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(dir + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return c;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  c.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The scheduler's own total is finer than the tick counts when it is there.
  std::ifstream sched(dir + "/schedstat");
  unsigned long long run_ns = 0;
  if (sched >> run_ns) c.cpu = static_cast<double>(run_ns) / 1e9;
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.wakes = std::strtoull(line.c_str() + 24, nullptr, 10);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  host::HostSession session;
  auto pulse = tessary::bench::start_system_sound(session);
  if (!pulse) return 1;

  std::atomic<bool> stop{false};
  std::thread bare([&] {
    tessary::rt::set_current_thread_name("bare-5ms");
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the capture's opening
  const pid_t ours = thread_named("tessary-audio"), reference = thread_named("bare-5ms");
  if (ours == 0 || reference == 0) {
    std::printf("threads not found\n");
    return 1;
  }
  const ThreadCost a0 = cost_of(ours), b0 = cost_of(reference);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ThreadCost a1 = cost_of(ours), b1 = cost_of(reference);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  bare.join();
  audio::stop_system_audio(*session.audio);

  std::printf("sound thread while nothing plays (%d s): tessary-audio %.4f CPU-s/s, %.0f wake-ups/s; bare 5 ms sleep "
              "loop %.4f CPU-s/s, %.0f wake-ups/s\n",
              seconds, (a1.cpu - a0.cpu) / wall, double(a1.wakes - a0.wakes) / wall, (b1.cpu - b0.cpu) / wall,
              double(b1.wakes - b0.wakes) / wall);
  return 0;
}
