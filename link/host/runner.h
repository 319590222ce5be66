#pragma once
// One run of the host over one relay connection: register (resuming the saved code), keep the
// code and its secret current, start a session for every controller the relay announces, carry
// out the local user's commands, and publish what the desktop application shows.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/rt/handles.h"
#include "base/rt/semaphore.h"
#include "link/direct/host.h"
#include "link/host/desktop.h"
#include "link/host/limits.h"
#include "link/host/services.h"
#include "link/transport/relay_connection.h"

namespace tessary::link::host {

enum class HostCommand : std::uint8_t { KickAll = 0, NewCode = 1 };

// Lives across runs; only the runner changes it.
struct SavedCodeSlot {
  std::optional<proto::SavedCode> code;
  bool rekey_pending = false;
};

using RelayConnect = std::function<asio::awaitable<std::expected<RelayConnection, ConnectFailure>>(
    proto::Bytes first_message, std::shared_ptr<std::atomic<bool>> mismatch)>;

struct RunnerInputs {
  RelayConnect connect;  // connect_server with the process's RelaySettings, as a host
  SavedCodeSlot* slot = nullptr;
  HostStatusSink* status = nullptr;
  HostGateOps* gate = nullptr;
  ControlCodeStore* store = nullptr;
  DesktopServices* desktop = nullptr;
  FileHandlerFactory files;
  rt::Receiver<HostCommand>* commands = nullptr;
  rt::Semaphore* approvals = nullptr;  // two permits, shared by every run
  bool has_config_path = false;
  HostTimings timings;
  DirectSettings direct;  // probe targets and time limits of the direct paths
};

// The relay connect of a host with these settings.
RelayConnect relay_connect(RelaySettings settings);

// Success after a new code (reconnect at once); otherwise why the run ended, with the Problem
// to show when there is one.
asio::awaitable<std::expected<void, ConnectFailure>> host_main_loop(RunnerInputs& in);

}  // namespace tessary::link::host
