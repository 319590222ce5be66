#pragma once
// Records of the end-to-end handshake between a controller and a host, the version and
// feature negotiation, and how the controller turns the host's failures and refusals into
// the Problem a user sees. The cryptography is the transport's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/cbor.h"
#include "proto/open_enum.h"
#include "proto/problem.h"
#include "proto/quality.h"

namespace tessary::proto {

struct NoisePattern {
  enum : std::uint32_t { IK, XX, XXpsk3 };
  PROTO_OPEN_ENUM(NoisePattern, 3)
};
struct HandshakeFailure {
  enum : std::uint32_t { Unsupported, UnknownKey, PairingFailed, PairingUnavailable, Malformed };
  PROTO_OPEN_ENUM(HandshakeFailure, 5)
};
struct HandshakeRefusal {
  enum : std::uint32_t { Incompatible, PairingRequired };
  PROTO_OPEN_ENUM(HandshakeRefusal, 2)
};
std::string debug_string(NoisePattern p);
std::string debug_string(HandshakeFailure f);
std::string debug_string(HandshakeRefusal r);

using Features = std::uint64_t;
inline constexpr Features kOurFeatures = 3;       // bits 0 and 1, offered by both sides
inline constexpr Features kFeatureMic = 1;        // the host plays the controller's microphone
inline constexpr Features kFeatureFiles = 2;      // file transfer
inline constexpr std::uint16_t kSessionVersion = 1;  // range 1..1 on both sides
inline constexpr std::size_t kHandshakeInitMax = 16384;

struct Negotiated {
  std::uint16_t version = kSessionVersion;
  Features features = 0;
  friend bool operator==(const Negotiated&, const Negotiated&) = default;
};

// Controller -> host, inside Connect and Incoming (no length prefix).
struct HandshakeInit {
  NoisePattern pattern;
  std::optional<Bytes> pairing;  // SPAKE2 message, only for XXpsk3
  Bytes noise;
  friend bool operator==(const HandshakeInit&, const HandshakeInit&) = default;
};
Bytes encode_handshake_init(const HandshakeInit& m);
DecodeResult<HandshakeInit> decode_handshake_init(ByteView body);

// Host -> controller, one frame per reply.
struct HandshakeReply {
  std::optional<HandshakeFailure> failure;
  std::optional<Bytes> pairing;
  std::optional<Bytes> noise;
  std::optional<Bytes> verdict;  // sealed HostVerdict
  std::optional<std::vector<NoisePattern>> patterns;
  friend bool operator==(const HandshakeReply&, const HandshakeReply&) = default;
};
Bytes encode_handshake_reply(const HandshakeReply& m);  // a frame
DecodeResult<HandshakeReply> decode_handshake_reply(ByteView body);
// The reply that ends a handshake: the failure alone, with [0, 1, 2] for Unsupported.
HandshakeReply failure_reply(HandshakeFailure f);

// Controller -> host, one frame: [noise].
struct HandshakeFinish {
  Bytes noise;
  friend bool operator==(const HandshakeFinish&, const HandshakeFinish&) = default;
};
Bytes encode_handshake_finish(const HandshakeFinish& m);  // a frame
DecodeResult<HandshakeFinish> decode_handshake_finish(ByteView body);

// The controller's introduction, the encrypted payload of one of its Noise messages.
struct ControllerIntro {
  std::uint16_t min = kSessionVersion;
  std::uint16_t max = kSessionVersion;
  Features features = kOurFeatures;
  std::string name;
  std::string os;
  QualitySettings settings;
  bool audio = false;
  friend bool operator==(const ControllerIntro&, const ControllerIntro&) = default;
};
// The controller normalises the settings before encoding (normalized(), quality.h).
Bytes encode_controller_intro(const ControllerIntro& m);
DecodeResult<ControllerIntro> decode_controller_intro(ByteView body);

// The host's sealed decision.
struct HostVerdict {
  std::optional<std::uint16_t> version;  // present exactly when there is no refusal
  Features features = kOurFeatures;
  std::optional<HandshakeRefusal> refusal;
  std::uint16_t min = kSessionVersion;
  std::uint16_t max = kSessionVersion;
  friend bool operator==(const HostVerdict&, const HostVerdict&) = default;
};
Bytes encode_host_verdict(const HostVerdict& m);
DecodeResult<HostVerdict> decode_host_verdict(ByteView body);

std::string debug_string(const HandshakeInit& m);
std::string debug_string(const HandshakeReply& m);
std::string debug_string(const ControllerIntro& m);
std::string debug_string(const HostVerdict& m);

// Host: judges the init before any cryptography. A record of 16,385 bytes or more, or one
// that doesn't decode, is Malformed; an unknown pattern is Unsupported.
std::expected<HandshakeInit, HandshakeFailure> host_read_init(ByteView body);

// Host: the verdict for an introduction, and what both sides will use when admitted.
struct HostDecision {
  HostVerdict verdict;
  std::optional<Negotiated> negotiated;
};
HostDecision host_negotiate(const ControllerIntro& intro, bool pairing_required);

// Controller: how a handshake that didn't complete ends: a Problem, or an error text.
using HandshakeStop = std::variant<Problem, std::string>;

Problem handshake_failure_to_problem(HandshakeFailure failure, NoisePattern used,
                                     const std::optional<std::vector<NoisePattern>>& patterns);
// Controller: the negotiated session from an opened verdict, or why there is none.
std::expected<Negotiated, HandshakeStop> controller_read_verdict(const HostVerdict& v);

}  // namespace tessary::proto
