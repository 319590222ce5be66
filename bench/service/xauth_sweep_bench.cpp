// The service start's sweep of stale X cookie copies, which looks at every running process's
// environment while a copy waits: 2,000 sleeping processes with a usual environment, some with
// 4 MB of environment after their XAUTHORITY. Runs as root (the run directory must be root's),
// in a mount namespace of its own so that the machine's other processes don't count.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/service/xauth_copy.h"
#include "tests/fixtures/own_proc.h"
#include "tests/fixtures/process.h"

namespace {

namespace fs = std::filesystem;
using tessary::testing::Child;

// About what a desktop session's process carries, with XAUTHORITY first in the huge ones.
std::vector<std::string> environment(std::size_t filler_bytes) {
  std::vector<std::string> env = {"XAUTHORITY=/run/tessary/xauthority-3", "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=/root", "LANG=C.UTF-8", "DISPLAY=:0"};
  for (int i = 0; i < 16; ++i) env.push_back(fmt::format("SESSION_VAR_{}={}", i, std::string(100, 'v')));
  for (std::size_t i = 0; i * 100 * 1024 < filler_bytes; ++i)
    env.push_back(fmt::format("FILLER{}={}", i, std::string(100 * 1024, 'x')));
  return env;
}

void BM_XauthSweep(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("the run directory must be root's");
  const auto count = static_cast<int>(state.range(0)), huge = static_cast<int>(state.range(1));
  std::vector<Child> crowd;
  for (int i = 0; i < count; ++i) {
    crowd.push_back(tessary::testing::spawn({"/bin/sleep", "600"}, environment(i < huge ? 4 << 20 : 0)));
    if (!crowd.back()) return state.SkipWithError("can't start the processes");
  }
  // Every child sleeps with its own environment (until its exec is done it shows this program's).
  for (auto& c : crowd) {
    for (;;) {
      std::ifstream stat(fmt::format("/proc/{}/stat", c.pid()));
      std::string line;
      if (std::getline(stat, line) && line.find(" (sleep) S ") != std::string::npos) break;
      ::usleep(1000);
    }
  }
  char tmpl[] = "/tmp/tessary-run-XXXXXX";
  const fs::path run = ::mkdtemp(tmpl);
  ::chmod(run.c_str(), 0755);
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(run / "xauthority-7") << "cookies";
    state.ResumeTiming();
    benchmark::DoNotOptimize(tessary::app::service::sweep_stale_xauth_copies(run.string()));
  }
  fs::remove_all(run);
}
BENCHMARK(BM_XauthSweep)->Args({2000, 0})->Args({2000, 20})->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: a mount namespace can't be left to one thread of several. Its /proc lists
  // what this program may look at, as the tests' does.
  if (::geteuid() == 0 && (::unshare(CLONE_NEWNS) != 0 ||
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                           !tessary::testing::mount_own_proc()))
    return 1;
  // Room for the children's megabytes of environment (a quarter of the stack limit).
  constexpr rlim_t kStack = rlim_t{64} << 20;
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur < kStack && stack.rlim_max >= kStack) {
    stack.rlim_cur = kStack;
    ::setrlimit(RLIMIT_STACK, &stack);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
