#pragma once
// The agent's end of the pipe: it accepts the trays of its console user (and root), sends each
// the host's status as it changes and carries out their requests.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/config/devices.h"
#include "app/state/host_shared.h"
#include "base/error.h"
#include "base/rt/asio.h"
#include "base/rt/watch.h"
#include "link/host/runner.h"

namespace tessary::app::service {

// What the tray's requests do in the agent. The blocking ones run on the blocking pool.
struct AgentActions {
  std::function<void(link::host::HostCommand)> command;  // never waits; dropped when nobody listens
  std::function<Status(bool)> set_autostart;
  std::function<Status(const std::vector<config::Device>&)> save_devices;
  std::function<Status(const std::string&)> save_controller_key;
  std::function<void()> new_pairing_code;
  std::function<void()> forget_paired;
  std::function<void(std::uint64_t, bool)> answer;  // on the connection's task
};

struct PipeServerInputs {
  state::HostShared status;
  std::shared_ptr<rt::Watch<bool>> autostart;
  AgentActions actions;
  uid_t session_uid = 0;  // the console user; root is always let in
};

// One agent serves this many trays at once; more are turned away.
inline constexpr std::size_t kMaxPipeConnections = 16;

// Serves trays on `listener` (a listening Unix socket, owned from here on) until cancelled.
asio::awaitable<void> pipe_server(int listener, PipeServerInputs in);

}  // namespace tessary::app::service
