#pragma once
// A host runner with its test doubles around it (desktop, gate, status, code store), run on a
// runtime of its own: made here, or handed in by a test that made it inside a network namespace.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/test_util.h"
#include "link/host/runner.h"
#include "link/host/testing.h"
#include "tests/fixtures/probes.h"

namespace tessary::testing {

using namespace std::chrono_literals;

struct FakeStore : link::host::ControlCodeStore {
  Status save_control_code(const std::optional<proto::SavedCode>& c) override {
    std::lock_guard lock(m);
    saves.push_back(c);
    return {};
  }
  std::vector<std::optional<proto::SavedCode>> saved() {
    std::lock_guard lock(m);
    return saves;
  }
  std::mutex m;
  std::vector<std::optional<proto::SavedCode>> saves;
};

// Short waits for the runner and its sessions.
inline link::host::HostTimings quick_host_timings() {
  link::host::HostTimings t;
  t.registration = 3s;
  t.new_code_byes = 800ms;
  t.confirmation = 3s;
  t.clipboard_poll = 50ms;
  t.display_check = 200ms;
  return t;
}

// Direct-path rounds made short, the route probes aimed at `probes` (loopback by default).
inline link::DirectSettings quick_direct(link::ProbeTargets probes = loopback_probe_targets()) {
  link::DirectSettings d;
  d.probes = probes;
  d.timings.answer_wait = 300ms;
  d.timings.retry_delays = {100ms, 200ms};
  d.timings.connect_window = 2s;
  d.timings.handler_deadline = 2s;
  d.timings.punch_interval = 20ms;
  d.timings.punch_bursts = 5;
  d.timings.probe_period = 50ms;
  d.timings.after_close = 2s;
  return d;
}

class TestHost {
 public:
  explicit TestHost(std::unique_ptr<rt::Runtime> runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 4}))
      : own_rt_(std::move(runtime)), rt(*own_rt_) {
    gate.status = &status;
    auto [tx, rx] = rt::channel<link::host::HostCommand>(rt::kUnbounded);
    commands_tx = std::move(tx);
    commands_rx = std::move(rx);
    in.slot = &slot;
    in.status = &status;
    in.gate = &gate;
    in.store = &store;
    in.desktop = &desktop;
    in.commands = &commands_rx;
    in.approvals = &approvals;
    in.has_config_path = true;
    in.timings = quick_host_timings();
    in.direct = quick_direct();
  }
  ~TestHost() { stop(); }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  void use_relay(const std::string& address, const link::Fingerprint& fp) {
    in.connect = link::host::relay_connect(
        link::RelaySettings{address, "host-machine", "Debian 12", link::CertTrust::fixed_to(fp)});
  }

  // Starts one run; its result arrives in `result`.
  void start() {
    {
      std::lock_guard lock(m);
      done = false;
    }
    status.code.reset();
    tasks = std::make_unique<rt::TaskSet>(rt.executor());
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
    tasks->spawn([this]() -> asio::awaitable<void> {
      auto r = co_await link::host::host_main_loop(in);
      std::lock_guard lock(m);
      result = std::move(r);
      done = true;
    });
  }
  // Ends a run as a lost connection would.
  void stop() {
    if (!tasks) return;
    tasks->abort_all();
    rt::testing::run_on(rt, tasks->wait());
    tasks.reset();
  }
  bool wait_done() {
    return rt::testing::eventually([&] {
      std::lock_guard lock(m);
      return done;
    });
  }
  std::optional<std::uint32_t> shown_code() {
    return status.read([](link::host::testing::FakeStatus& s) { return s.code; });
  }
  std::uint32_t wait_code() {
    if (!rt::testing::eventually([&] { return shown_code().has_value(); })) return 0;
    return shown_code().value_or(0);
  }

 private:
  std::unique_ptr<rt::Runtime> own_rt_;  // first: it outlives everything that runs on it

 public:
  rt::Runtime& rt;
  link::host::testing::FakeDesktop desktop;
  link::testing::FakeGate gate;
  link::host::testing::FakeStatus status;
  FakeStore store;
  link::host::SavedCodeSlot slot;
  rt::Semaphore approvals{2};
  rt::Sender<link::host::HostCommand> commands_tx;
  rt::Receiver<link::host::HostCommand> commands_rx;
  link::host::RunnerInputs in;
  std::unique_ptr<rt::TaskSet> tasks;
  std::mutex m;
  bool done = false;
  std::optional<std::expected<void, link::ConnectFailure>> result;
};

}  // namespace tessary::testing
