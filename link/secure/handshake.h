#pragma once
// The host's side of the end-to-end handshake on the session's control lanes, with the
// protocol's time limits; the decision logic is HostHandshake (link/secure/host_handshake.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/quic/quic.h"
#include "link/secure/host_handshake.h"

namespace tessary::link {

struct HandshakeTimers {
  std::chrono::milliseconds read{10000};       // one handshake frame
  std::chrono::milliseconds write{10000};      // one reply
  std::chrono::milliseconds peer_lane{10000};  // the controller's control lane
};

// The session's lanes as the handshake needs them; the session task implements it on the
// relay connection's lane table.
class HandshakeLanes {
 public:
  virtual ~HandshakeLanes() = default;
  // Opens the host's control lane (the lane header is the implementation's).
  virtual boost::asio::awaitable<Result<std::unique_ptr<quic::SendStream>>> open_control_lane() = 0;
  // The controller's control lane once it arrives; "the session ended" when it can't any more.
  virtual boost::asio::awaitable<Result<std::unique_ptr<quic::RecvStream>>> next_control_lane() = 0;
};

struct HostHandshakeResult {
  HostHandshakeOutcome outcome;
  std::unique_ptr<quic::SendStream> control;       // the host's control lane
  std::unique_ptr<quic::RecvStream> peer_control;  // the controller's, when it arrived (First, Pairing)
};

boost::asio::awaitable<Result<HostHandshakeResult>> host_handshake(HandshakeLanes& lanes, AccessGate& gate,
                                                                    std::uint64_t session_id,
                                                                    proto::ByteView init,
                                                                    std::uint32_t control_code,
                                                                    HandshakeTimers timers = {});

// Reads one handshake frame (at most 16384 bytes) within `limit`.
boost::asio::awaitable<Result<proto::Bytes>> read_handshake_msg(quic::RecvStream& s, std::chrono::milliseconds limit);
// Writes a whole frame within `limit`; `timeout_text` names the writer in the error.
boost::asio::awaitable<Status> write_handshake_frame(quic::SendStream& s, proto::ByteView frame,
                                                     std::chrono::milliseconds limit,
                                                     std::string_view timeout_text =
                                                         "the end-to-end handshake writer timed out");

}  // namespace tessary::link
