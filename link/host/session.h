#pragma once
// One controller's session on the host: the end-to-end handshake, the session's lanes, queues,
// writer and reader, flow control and the desktop; then the body; then the take-down, desktop
// side first, transport side second. It always ends with its session id.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/rt/semaphore.h"
#include "link/direct/host.h"
#include "link/host/desktop.h"
#include "link/host/limits.h"
#include "link/host/services.h"
#include "link/host/streams.h"
#include "link/quic/quic.h"
#include "link/session/lane_table.h"
#include "proto/relay.h"

namespace tessary::link::host {

struct SessionInputs {
  HostGateOps* gate = nullptr;
  HostStatusSink* status = nullptr;
  DesktopServices* desktop = nullptr;
  FileHandlerFactory files;  // none: this host takes no file requests
  std::uint64_t session_id = 0;
  proto::Peer peer;
  proto::Bytes init;  // the controller's first handshake message
  std::shared_ptr<quic::Connection> relay;
  // Set only when the run could make its direct-path state: the session then offers direct
  // paths, with the relay's view of this host as its first candidate.
  std::shared_ptr<DirectHost> direct;
  proto::SocketAddr observed;
  std::shared_ptr<LaneTable> lanes;
  std::shared_ptr<KickWatch> kick;
  std::uint64_t kick_seen = 0;  // the watch's version when the relay announced the controller
  rt::Semaphore* approvals = nullptr;
  std::uint32_t control_code = 0;
  HostTimings timings;
};

asio::awaitable<std::uint64_t> run_host_session(SessionInputs in);

}  // namespace tessary::link::host
