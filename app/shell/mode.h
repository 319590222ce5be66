#pragma once
// The switch between Host and Controller mode, and what it trades under the host lock: the host
// this process drives and the console's identity, with what waits for the agent while its pipe
// is down. An installed copy never hosts in-process; a copy that isn't hosts only in Host mode;
// the identity exists only in Controller mode. Everything else that reaches the host or the
// identity (answers to prompts, the tray's actions, the devices' saving, the console) goes
// through here. Lock order: the host lock before the status view's.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/config/console_store.h"
#include "app/config/devices.h"
#include "app/shell/agent_backlog.h"
#include "app/shell/host_control.h"
#include "app/state/host_shared.h"
#include "link/secure/secret.h"

namespace tessary::app::shell {

class ModeSwitch {
 public:
  // `start_host` starts the in-process host of a copy that isn't installed.
  ModeSwitch(state::HostShared status, bool installed, std::function<std::shared_ptr<HostControl>()> start_host);
  ModeSwitch(const ModeSwitch&) = delete;

  bool installed() const { return installed_; }
  // The host that set-up started; a previous one is dropped.
  void set_host(std::shared_ptr<HostControl> host);
  // Any thread that isn't holding the host lock. Asking for the current mode does nothing.
  void switch_mode(state::Mode mode);

  // The local user's answer, to whoever holds the request; dropped without a host.
  void route_answer(std::uint64_t session_id, bool allow);
  // Runs `fn` under the host lock with the running host, or with null when there is none.
  void with_host(const std::function<void(const std::shared_ptr<HostControl>&)>& fn);
  bool has_host();
  // Stops the running host; wipes the identity and the one waiting for the agent.
  void drop_host_and_identity();
  // Stops the running host alone.
  void drop_host();

  // A copy of the console's secret key: present only in Controller mode.
  std::optional<link::Secret32> console_key();
  std::optional<std::array<std::uint8_t, 32>> console_public_key();

  // The list waiting for the agent: what the user saved last, when there is one.
  std::optional<std::vector<config::Device>> devices_waiting();
  // Hands `prepared` to the agent, or, while it is away, keeps `plain` for when it is back.
  // False when no service host runs.
  bool save_devices_through_agent(std::vector<config::Device> prepared, std::vector<config::Device> plain);
  // Brings the agent what it missed while away, each time its status lines start again.
  asio::awaitable<void> agent_catch_up(state::HostShared::Receiver rx);

 private:
  void wipe_identity();
  // Under the host lock: whether the agent's status lines arrive (false without a service).
  bool agent_connected_locked();
  void send_backlog_locked();

  state::HostShared status_;
  const bool installed_;
  std::function<std::shared_ptr<HostControl>()> start_host_;

  std::mutex mu_;  // the host lock
  std::shared_ptr<HostControl> host_;
  std::optional<config::ConsoleIdentity> console_identity_;
  AgentBacklog backlog_;
};

}  // namespace tessary::app::shell
