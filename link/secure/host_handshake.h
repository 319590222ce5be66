#pragma once
// The host's side of the end-to-end handshake as decision logic over whole messages: no I/O and
// no Asio, so tests and fuzzers drive it directly. link/secure/handshake.h runs it on the lanes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "link/secure/frame.h"
#include "link/secure/gate.h"
#include "link/secure/keys.h"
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
  // A pairing this handshake recorded, once: its save() is still to run.
  std::unique_ptr<PairingAttempt> take_recorded_pairing() { return std::move(recorded_); }

 private:
  Step failed(proto::HandshakeFailure f, Error e);
  Step conclude(proto::Bytes intro_bytes, proto::HandshakeReply reply);

  AccessGate& gate_;
  std::uint32_t control_code_;
  TrustState pattern_;
  std::unique_ptr<PairingAttempt> attempt_;
  std::unique_ptr<PairingAttempt> recorded_;  // completed, not saved yet
  std::unique_ptr<noise::HandshakeState> noise_;
  std::optional<HostHandshakeOutcome> outcome_;
  bool awaiting_finish_ = false;
};

}  // namespace tessary::link
