#pragma once
// One established session on the controller: the task that sends what the controller has to
// say (control and bulk lanes, microphone, pings and acknowledgements) and the receiver of
// everything the host sends, polled by one task on one strand, so they never run at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "link/controller/engine.h"
#include "link/controller/receiver.h"
#include "link/secure/frame.h"
#include "link/secure/keys.h"
#include "link/session/lane_table.h"
#include "link/session/merge.h"
#include "link/session/paths.h"
#include "proto/handshake.h"

namespace tessary::link {

struct SessionInputs {
  std::uint32_t sid = 0;
  proto::Negotiated negotiated;
  std::shared_ptr<ControllerCore> core;
  std::shared_ptr<ControllerSession> session;  // the shared parts, as the table holds them
  LaneReceivers lanes;                         // registered on the relay connection
  std::shared_ptr<PathRegistry> paths;
  LaneKeys keys;
  FrameSealer control_sealer;  // goes on after the handshake's confirmation
  FrameOpener control_opener;  // goes on after the host's verdict
  std::unique_ptr<quic::SendStream> control;
  std::unique_ptr<quic::SendStream> bulk;
  std::unique_ptr<quic::RecvStream> host_control;  // the host's control lane
  rt::Receiver<proto::Bytes> clipboard;
  rt::Receiver<FileLaneMsg> files;
  std::optional<rt::Receiver<proto::Bytes>> mic;
  std::unique_ptr<ClipboardProvider> clipboard_provider;
  EngineTimers timers;
  // For the direct-path attempt: the relay link's endpoint, and the controller's address as
  // the relay sees it.
  std::shared_ptr<quic::Endpoint> endpoint;
  proto::SocketAddr observed;
};

// The session task's body; removes the session from the engine and its lanes from the relay
// connection when it ends, and (through its guards) when it is aborted.
boost::asio::awaitable<void> controller_session_task(SessionInputs in);

// The retry flag of a session that ended with `p`.
bool retry_after(const proto::Problem& p);

}  // namespace tessary::link
