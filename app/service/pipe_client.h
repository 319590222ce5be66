#pragma once
// The desktop application's end of the pipe: it follows the agent of its own session, feeds
// the agent's status lines into HostShared, passes the local user's requests on, and, while no
// agent answers, probes the service; once the service it reached is gone, the application ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/service/pipe_protocol.h"
#include "app/service/pipe_socket.h"
#include "app/service/service_state.h"
#include "app/state/host_shared.h"
#include "base/rt/asio.h"
#include "base/rt/channel.h"

namespace tessary::app::service {

struct PipeClientOptions {
  std::string run_dir = kDefaultRunDir;
  std::uint32_t session_id = 0;                 // this process's session: whose agent to reach
  std::function<ServiceProbe()> probe;          // blocking
  std::function<void()> exit_application;       // with exit code 0
  std::chrono::milliseconds busy_pause{50};     // every listener slot taken
  std::chrono::milliseconds retry_pause{500};   // nothing served, or the connection ended
};

// Runs until the exit rule ends it. `requests` is read by this task alone.
asio::awaitable<void> pipe_client(state::HostShared status, std::shared_ptr<rt::Channel<ToAgent>> requests,
                                  PipeClientOptions opts);

}  // namespace tessary::app::service
