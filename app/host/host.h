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
#include "app/config/relay_settings.h"
#include "app/config/settings.h"
#include "app/host/gate.h"
#include "app/state/host_shared.h"
#include "base/error.h"
#include "base/rt/asio.h"
#include "base/rt/channel.h"
#include "base/rt/tasks.h"
#include "link/transport/reconnect.h"
#include "link/host/services.h"
#include "proto/problem.h"
#include "proto/relay.h"

namespace tessary::rt {
class Semaphore;
}

namespace tessary::app::host {

inline constexpr std::string_view kHostLog = "tessary_lib::host";

enum class HostCommand : std::uint8_t { KickAll = 0, NewCode = 1 };
using HostCommands = rt::Channel<HostCommand>;

// The control code the host registers with, and whether the relay still owes us a new secret.
// Both outlive the runs; only the main loop changes them.
struct SavedCodeSlot {
  std::optional<config::ControlCode> code;
  bool rekey_pending = false;
};

// How one run of the main loop failed: an error, and the Problem to show when it is one.
struct RunFailure {
  Error error;
  std::optional<proto::Problem> problem;
};
using RunResult = std::expected<void, RunFailure>;
// The Problem a failed run shows: its own, else serverLost with the error's text.
proto::Problem run_problem(const RunFailure& f);

// What every run of the main loop gets.
struct HostRun {
  state::HostShared status;
  std::shared_ptr<HostGate> gate;
  std::shared_ptr<const config::RelaySettings> relay;
  std::shared_ptr<SavedCodeSlot> saved;
  std::shared_ptr<HostCommands> commands;    // the runner holds the only receiving end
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

// What start_host reads and calls besides config.toml's host items. Empty members take the
// process's own: config(), relay_settings(), read_config_text, the real main loop.
struct HostStartOptions {
  const config::Config* settings = nullptr;
  std::shared_ptr<const config::RelaySettings> relay;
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
  std::shared_ptr<HostCommands> commands;
  std::shared_ptr<HostGate> gate;
};

// Blocks while it reads and may write config.toml; the runner is spawned on `ex`.
Host start_host(asio::any_io_executor ex, state::HostShared status, HostStartOptions opts = {});

// The reconnect loop: runs `main_loop` for the life of the task, waiting by the shared
// reconnect rule after every failure and starting again at once after a clean end.
asio::awaitable<void> run_host(HostRun run, const config::Config& settings, MainLoop main_loop,
                               RunnerClock clock, link::JitterSource jitter);

}  // namespace tessary::app::host
