#pragma once
// The engine's connection to the relay: connect, publish the link for other tasks, write their
// requests, read and dispatch the relay's messages, and reconnect with the shared back-off.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/controller/engine.h"
#include "link/transport/reconnect.h"

namespace tessary::link {

inline constexpr std::uint32_t kServerFrameMax = 65536;

struct ServerLinkOptions {
  JitterSource jitter = system_jitter;
  ReconnectTimes backoff;
  RelayTimers relay;
};

// Runs until aborted. `on_state` is the console's server-state hook.
boost::asio::awaitable<void> run_server_link(std::shared_ptr<ControllerCore> core,
                                             std::function<void(const proto::ServerState&)> on_state,
                                             ServerLinkOptions options = {});

// Starts run_server_link as the handle's link task.
void start_server_link(ControllerHandle& handle, std::function<void(const proto::ServerState&)> on_state,
                       ServerLinkOptions options = {});

// Reads the relay's messages until the stream ends (success) or fails.
boost::asio::awaitable<Status> server_message_loop(quic::RecvStream& rx, std::shared_ptr<PendingRequests> pending,
                                                   ControllerCore& core);

// One decoded message from the relay.
void handle_server_msg(ControllerCore& core, PendingRequests& pending, proto::ServerMsg msg);

}  // namespace tessary::link
