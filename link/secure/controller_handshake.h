#pragma once
// The controller's side of the end-to-end handshake as decision logic over whole messages (no
// I/O, like HostHandshake): the typed codes are checked, the first message built, the host's
// replies judged, and the verdict opened. Session establishment runs it over the relay.
// Every way it can end is a Problem; the Noise and SPAKE2 state is wiped when it is dropped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "link/secure/frame.h"
#include "link/secure/keys.h"
#include "link/secure/noise.h"
#include "link/secure/spake2.h"
#include "proto/handshake.h"
#include "proto/problem.h"

namespace tessary::link {

inline constexpr std::size_t kMaxHandshakeInit = 16384;  // the encoded init stays below 16385

struct ControllerHandshakeInput {
  std::string code;                     // the control code as typed
  std::optional<std::string> pairing;   // as typed; blank counts as absent
  std::optional<std::string> host_key;  // saved: 64 hex digits; blank counts as absent
  proto::QualitySettings settings;
  bool audio = false;
  Secret32 identity;  // the controller's static private key
  std::string name;
  std::string os;
  // The session versions and features offered; only tests of the host's negotiation offer
  // other than 1..1 and every feature.
  std::uint16_t min_version = proto::kSessionVersion;
  std::uint16_t max_version = proto::kSessionVersion;
  proto::Features features = proto::kOurFeatures;
};

struct ControllerHandshakeOutcome {
  TrustState pattern;
  std::string safety;
  noise::PublicKey host_key{};
  LaneKeys keys;
  proto::Negotiated negotiated;
};

// The control code after normalising: six digits, 100000 or more.
std::optional<std::uint32_t> parse_control_code(std::string_view typed);

class ControllerHandshake {
 public:
  // Steps before the relay: the codes, the key, the pattern and the first message.
  static std::expected<std::unique_ptr<ControllerHandshake>, proto::Problem> start(const ControllerHandshakeInput& in);
  ~ControllerHandshake();

  std::uint32_t control_code() const { return code_; }
  TrustState pattern() const { return pattern_; }
  // The encoded HandshakeInit that travels inside the relay request.
  const proto::Bytes& init() const { return init_; }

  struct Step {
    enum class Next : std::uint8_t { SendFinish, Done, Failed };
    Next next = Next::Failed;
    proto::Bytes finish;                      // SendFinish: the framed HandshakeFinish to write
    std::optional<proto::Problem> problem;    // Failed
  };
  // One HandshakeReply body from the host. XX and XXpsk3 take two: the first yields the finish
  // message, the second carries the verdict.
  Step on_reply(proto::ByteView body);

  // After Done: the sealed confirmation frame (u32 1, then A0), sealed with the control key.
  std::expected<proto::Bytes, proto::Problem> confirmation();
  const ControllerHandshakeOutcome& outcome() const { return *outcome_; }
  // The control lane's sealer after the confirmation; the session's writer goes on with it.
  FrameSealer take_control_sealer() { return std::move(*control_sealer_); }
  // The host's control lane opened the verdict at counter 0; the session's reader goes on.
  FrameOpener take_control_opener() { return std::move(*control_opener_); }

  // The introduction as it was put into the handshake (settings clamped).
  const proto::ControllerIntro& intro() const { return intro_; }
  // The host's verdict once opened, whether it admitted this controller or not.
  const std::optional<proto::HostVerdict>& verdict() const { return verdict_; }

 private:
  ControllerHandshake() = default;
  Step fail(proto::Problem p);
  Step conclude(const proto::HandshakeReply& reply);

  std::uint32_t code_ = 0;
  TrustState pattern_{TrustState::First};
  proto::ControllerIntro intro_;
  proto::Bytes init_;
  std::unique_ptr<spake2::Exchange> spake_;
  std::unique_ptr<noise::HandshakeState> noise_;
  std::optional<ControllerHandshakeOutcome> outcome_;
  std::optional<proto::HostVerdict> verdict_;
  std::optional<FrameSealer> control_sealer_;
  std::optional<FrameOpener> control_opener_;
  bool finish_sent_ = false;
};

}  // namespace tessary::link
