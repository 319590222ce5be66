// What a person at the computer waits for, with the real agent under the service body: the
// console changing hands until the new session's tray has its first status line, a killed
// agent until the tray has one again, and what an idle agent and the service cost in CPU.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "base/rt/runtime.h"
#include "tests/service/service_rig.h"

namespace {

using namespace tessary;
using namespace tessary::app::service;
using namespace tessary::app::service::testing;
using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// utime + stime of a task, in clock ticks.
double cpu_ticks(const std::string& stat_path) {
  std::string stat = read_text(stat_path);
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks;
}

void BM_HandOver(benchmark::State& state) {
  ServiceRig rig;
  rig.start_body();
  rt::Runtime rt({.workers = 2});
  rt::TaskSet tasks(rt.executor());
  Tray a(tasks, rig, 7), b(tasks, rig, 8);
  if (!wait_for([&] { return a.connected(); })) return state.SkipWithError("no first agent");
  std::uint32_t next = 8;
  for (auto _ : state) {
    Tray& to = next == 8 ? b : a;
    if (!wait_for([&] { return !to.connected(); })) return state.SkipWithError("the old agent stayed");
    auto start = Clock::now();
    rig.set_console(next);
    if (!wait_for([&] { return to.connected(); })) return state.SkipWithError("no agent after the change");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    next = next == 8 ? 7 : 8;
  }
  tasks.abort_all();
}
BENCHMARK(BM_HandOver)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_RestartAfterKill(benchmark::State& state) {
  ServiceRig rig;
  rig.start_body();
  rt::Runtime rt({.workers = 2});
  rt::TaskSet tasks(rt.executor());
  Tray tray(tasks, rig, 7);
  for (auto _ : state) {
    if (!wait_for([&] { return tray.connected() && one_agent(); })) return state.SkipWithError("no agent");
    pid_t pid = *one_agent();
    auto start = Clock::now();
    if (!kill_agent(pid)) return state.SkipWithError("the agent went before it was killed");
    if (!wait_for([&] { return !tray.connected(); })) return state.SkipWithError("the tray didn't notice");
    if (!wait_for([&] { return tray.connected(); })) return state.SkipWithError("no agent after the kill");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Let the back-off settle back, as it does after a run that lasted.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  tasks.abort_all();
}
BENCHMARK(BM_RestartAfterKill)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

// Ten seconds of an agent with a connected tray and no controller, and of the service body.
void BM_IdleCpu(benchmark::State& state) {
  ServiceRig rig;
  std::atomic<pid_t> body_tid{0};
  rig.launcher = process_agent_launcher(TESSARY_BIN, rig.run.string());
  rig.body = std::async(std::launch::async, [&] {
    body_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    service_main(rig.control, rig.console, *rig.launcher);
  });
  rt::Runtime rt({.workers = 2});
  rt::TaskSet tasks(rt.executor());
  Tray tray(tasks, rig, 7);
  if (!wait_for([&] { return tray.connected() && one_agent(); })) return state.SkipWithError("no agent");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start's own work
  pid_t agent = *one_agent();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::string agent_stat = fmt::format("/proc/{}/stat", agent);
  const std::string body_stat = fmt::format("/proc/self/task/{}/stat", body_tid.load());
  double agent_cpu = 0, body_cpu = 0, seconds = 0;
  for (auto _ : state) {
    double a0 = cpu_ticks(agent_stat), b0 = cpu_ticks(body_stat);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    agent_cpu += (cpu_ticks(agent_stat) - a0) / hz;
    body_cpu += (cpu_ticks(body_stat) - b0) / hz;
  }
  state.counters["agent_cpu_pct"] = 100.0 * agent_cpu / seconds;
  state.counters["service_cpu_pct"] = 100.0 * body_cpu / seconds;
  tasks.abort_all();
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
