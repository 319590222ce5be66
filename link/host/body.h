#pragma once
// The session body: after the handshake it waits for the controller's confirmation, asks the
// local user when the consent policy says so, starts the desktop and serves the session until
// it ends (the controller leaves or goes silent, the local user disconnects it, the writer
// ends).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/rt/oneshot.h"
#include "base/rt/semaphore.h"
#include "link/host/desktop.h"
#include "link/host/limits.h"
#include "link/host/services.h"
#include "link/host/streams.h"
#include "link/secure/gate.h"
#include "link/session/flow.h"

namespace tessary::link::host {

struct BodyInputs {
  std::uint64_t session_id = 0;
  proto::Peer peer;
  std::string safety;
  Admission admission = Admission::Open;
  proto::QualitySettings settings;  // clamped by the handshake
  bool sound = false;
  DesktopSession* desktop = nullptr;
  SendQueue* queue = nullptr;
  HostGateOps* gate = nullptr;
  HostStatusSink* status = nullptr;
  std::shared_ptr<FlowState> flow;
  SessionStreams* streams = nullptr;
  std::shared_ptr<KickWatch> kick;
  std::uint64_t kick_seen = 0;  // the watch's version when the session task started
  rt::Semaphore* approvals = nullptr;
  rt::OneShotReceiver<Status>* writer_end = nullptr;  // the writer task's result
  std::function<void()> on_started;                   // the session-started notification
  HostTimings timings;
};

asio::awaitable<Status> host_session_body(BodyInputs& in);

}  // namespace tessary::link::host
