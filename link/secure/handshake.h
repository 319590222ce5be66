#pragma once
// The host's side of the end-to-end handshake. HostHandshake is the decision logic over whole
// messages (no I/O, so that it can be driven by tests and fuzzers); host_handshake runs it on
// the session's control lanes with the protocol's time limits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/quic/quic.h"
#include "link/secure/frame.h"
#include "link/secure/gate.h"
#include "link/secure/keys.h"
#include "link/secure/spake2.h"
#include "proto/handshake.h"

namespace tessary::link {

inline constexpr std::uint64_t kHostFeatures = 3;

// What an admitted handshake yields on the host.
struct HostHandshakeOutcome {
  TrustState pattern;
  LaneKeys keys;
  FrameSealer control_sealer;       // sealed the verdict (counter 0); the session goes on with it
  proto::ControllerIntro intro;     // settings normalised
  Admission admission = Admission::Open;
  proto::Negotiated negotiated;
  std::string safety;
  noise::PublicKey controller{};    // the controller's static key
};

class HostHandshake {
 public:
  struct Step {
    enum class Next : std::uint8_t { AwaitFinish, Done, Failed };
    std::optional<proto::Bytes> reply;  // a framed HandshakeReply to write first
    Next next = Next::Failed;
    Error error;  // Failed: why the handshake ended
  };

  HostHandshake(AccessGate& gate, std::uint32_t control_code);
  ~HostHandshake();

  // Works through the controller's HandshakeInit.
  Step start(proto::ByteView init);
  // Works through the body of the HandshakeFinish frame (First and Pairing only).
  Step finish(proto::ByteView body);
  TrustState pattern() const { return pattern_; }
  // After Done.
  HostHandshakeOutcome take_outcome();

 private:
  Step failed(proto::HandshakeFailure f, Error e);
  Step conclude(proto::Bytes intro_bytes, proto::HandshakeReply reply);

  AccessGate& gate_;
  std::uint32_t control_code_;
  TrustState pattern_;
  std::unique_ptr<PairingAttempt> attempt_;
  std::unique_ptr<noise::HandshakeState> noise_;
  std::optional<HostHandshakeOutcome> outcome_;
  bool awaiting_finish_ = false;
};

// ---- On the lanes -------------------------------------------------------------------------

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
