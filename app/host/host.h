#pragma once
// Turning a process into a host: this computer's identity and pairing state from config.toml,
// the access gate, the local user's command channel, and the runner that keeps the host
// registered with the relay for the life of the process.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/config/code_store.h"
#include "app/config/host_store.h"
#include "app/config/settings.h"
#include "app/host/gate.h"
#include "app/state/host_shared.h"
#include "base/error.h"
#include "base/rt/asio.h"
#include "base/rt/handles.h"
#include "base/rt/semaphore.h"
#include "base/rt/tasks.h"
#include "link/transport/reconnect.h"
#include "link/host/runner.h"
#include "link/host/services.h"
#include "proto/problem.h"
#include "proto/relay.h"

namespace tessary::app::host {

inline constexpr std::string_view kHostLog = "tessary_lib::host";

using link::host::HostCommand;
using link::host::SavedCodeSlot;
using RunResult = std::expected<void, link::ConnectFailure>;
// The Problem a failed run shows: its own, else serverLost with the error's text.
proto::Problem run_problem(const link::ConnectFailure& f);

// What every run of the main loop gets.
struct HostRun {
  state::HostShared status;
  std::shared_ptr<HostGate> gate;
  std::shared_ptr<SavedCodeSlot> saved;
  std::shared_ptr<rt::Receiver<HostCommand>> commands;
  std::shared_ptr<rt::Semaphore> approvals;  // two connection requests before the local user at once
  bool has_config_path = false;
};

using MainLoop = std::function<asio::awaitable<RunResult>(HostRun&)>;

// The runner's clock and sleep, injectable so that its back-off can be followed without waiting.
struct RunnerClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  static RunnerClock system();
};

// What the relay main loop works with besides each run's inputs.
struct HostServices {
  link::RelaySettings relay;
  std::shared_ptr<link::host::DesktopServices> desktop;
  link::host::FileHandlerFactory files;
  link::host::HostTimings timings;
  link::DirectSettings direct;  // the direct paths' probe targets and time limits
};
// Each run: one registration with the relay and its sessions, through the host session link.
MainLoop relay_main_loop(HostServices services);
// The process's own: the relay settings of config.toml, this computer's desktop and files.
HostServices process_host_services();

// What start_host reads and calls besides config.toml's host items. Empty members take the
// process's own: config(), read_config_text, the relay main loop of process_host_services().
struct HostStartOptions {
  const config::Config* settings = nullptr;
  config::ConfigTextReader read_config;
  MainLoop main_loop;
  RunnerClock clock;
  link::JitterSource jitter;
};

// The control code and its secret in config.toml, for the session link.
class ConfigCodeStore final : public link::host::ControlCodeStore {
 public:
  Status save_control_code(const std::optional<proto::SavedCode>& code) override;
};

// What a hosting process keeps: the runner (destroying or aborting it stops hosting), the
// local user's command sender, and the gate for answers and the tray's pairing actions.
struct Host {
  std::unique_ptr<rt::TaskSet> runner;
  rt::Sender<HostCommand> commands;
  std::shared_ptr<HostGate> gate;
  // While held, the clipboard's jobs run on the blocking pool of the host's runtime; its
  // release hands them back to threads of their own, before that runtime can go.
  std::shared_ptr<void> clipboard_jobs;
};

// Blocks while it reads and may write config.toml; the runner is spawned on `ex`.
Host start_host(asio::any_io_executor ex, state::HostShared status, HostStartOptions opts = {});

// The reconnect loop: runs `main_loop` for the life of the task, waiting by the shared
// reconnect rule after every failure and starting again at once after a clean end. The saved
// control code is already in `run.saved`.
asio::awaitable<void> run_host(HostRun run, MainLoop main_loop, RunnerClock clock, link::JitterSource jitter);

}  // namespace tessary::app::host
