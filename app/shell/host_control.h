#pragma once
// The host this process drives: the host runner in this process, or the installed service
// reached through its pipe client. Dropping one stops what it drives.

#include <cstdint>
#include <functional>
#include <memory>

#include "app/state/host_shared.h"

namespace tessary::rt {
class TaskSet;
template <class T>
class Channel;
}  // namespace tessary::rt
namespace tessary::app::service {
struct ToAgent;
}
namespace tessary::app::host {
struct Host;
}

namespace tessary::app::shell {
namespace tray {
struct RunningHost;
}

struct HostControl {
  virtual ~HostControl() = default;
  virtual void kick_all() = 0;
  virtual void new_code() = 0;
  virtual void answer(std::uint64_t session_id, bool allow) = 0;
  virtual void new_pairing_code() = 0;
  virtual void forget_paired() = 0;
  // Service only: the agent's channel (null for a host in this process).
  virtual std::shared_ptr<rt::Channel<service::ToAgent>> to_agent() { return nullptr; }
};
using HostStarter = std::function<std::unique_ptr<HostControl>(state::HostShared status)>;

// A runner started in this process.
std::unique_ptr<HostControl> in_process_host(host::Host h);
// The service: requests go on `to_agent`; `pipe_client` holds the task that carries them.
std::unique_ptr<HostControl> service_host(std::shared_ptr<rt::Channel<service::ToAgent>> to_agent,
                                          std::unique_ptr<rt::TaskSet> pipe_client);

// What the tray's actions see of `host`. The jobs they run on threads of their own hold `host`.
tray::RunningHost running_host_of(const std::shared_ptr<HostControl>& host);

}  // namespace tessary::app::shell
