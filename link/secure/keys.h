#pragma once
// What both ends of the end-to-end handshake must compute bit for bit: pattern numbers and
// Noise names, the prologue, the SPAKE2 identities and password, the safety code, the lane
// keys, and how typed codes are normalised. Pure computations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "link/secure/frame.h"
#include "link/secure/noise.h"
#include "link/secure/secret.h"
#include "proto/role.h"

namespace tessary::link {

// The pattern the controller chose: 0 Known (IK), 1 First (XX), 2 Pairing (XXpsk3); any other
// number is Unknown(n).
struct TrustState {
  enum Value : std::uint64_t { Known = 0, First = 1, Pairing = 2 };
  std::uint64_t value = First;

  bool known() const { return value <= Pairing; }
  // "Known", "First", "Pairing" or "Unknown(n)".
  std::string text() const;
  bool operator==(const TrustState&) const = default;
};

namespace labels {
// Fixed ASCII texts, the same in both roles (their lengths are part of the protocol).
inline constexpr std::string_view kPrologueTag = "tessary-e2e/1";        // 13
inline constexpr std::string_view kSpakeIdController = "tessary-controller";  // 18
inline constexpr std::string_view kSpakeIdHost = "tessary-host";        // 12
inline constexpr std::string_view kPairingTag = "tessary-pairing/1";    // 17
inline constexpr std::string_view kVideo = "tessary video";             // 13
inline constexpr std::string_view kBulk = "tessary bulk";               // 12
inline constexpr std::string_view kAudio = "tessary audio";             // 13
inline constexpr std::string_view kControlDatagram = "tessary control datagram";  // 24
inline constexpr std::string_view kControl = "tessary control";         // 15
inline constexpr std::string_view kSafety = "tessary safety code";      // 19
}  // namespace labels

std::span<const std::uint8_t> as_bytes(std::string_view s);

struct NoiseParams {
  noise::Pattern pattern;
  std::string_view name;
};
Result<NoiseParams> noise_params(TrustState t);

// Tag, the pattern as u32, and for a pairing message its u32 length and bytes.
std::vector<std::uint8_t> noise_prologue(TrustState t, const std::optional<std::vector<std::uint8_t>>& pairing);
std::vector<std::uint8_t> length_prefixed(std::span<const std::uint8_t> bytes);
// Tag, control code as u32, pairing code digits.
SecretBytes pairing_password(std::uint32_t control_code, std::span<const std::uint8_t> pairing_code);

using proto::Role;

struct HandshakeOutcome {
  std::string safety;  // "123-456"
  Role role = Role::Host;
  Secret32 split1, split2;
  std::array<std::uint8_t, 32> hash{};
  noise::PublicKey peer_static{};
};

Result<HandshakeOutcome> safety_code(Role role, const noise::HandshakeState& hs);
// The text of a safety value u < 1000000.
std::string safety_text(std::uint64_t u);

struct KeyPair {
  Secret32 send, recv;
  ReplayMode mode = ReplayMode::Strict;
};

struct LaneKeys {
  KeyPair video, bulk, audio, control_datagram;
  noise::PublicKey peer_static{};
  std::string safety;
  KeyPair control;
};

enum class Direction : std::uint32_t { Receiving = 0, Sending = 1 };

Secret32 derive_lane_key(const HandshakeOutcome& o, Direction d, std::string_view label);
LaneKeys derive_lane_keys(const HandshakeOutcome& o);

// Digits of a typed code, whitespace and '-' dropped; none when anything else is left.
std::optional<std::string> normalize_code(std::string_view text);

}  // namespace tessary::link
