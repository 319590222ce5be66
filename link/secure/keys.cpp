/*
 * Computes the values that both ends of the handshake must derive alike. A pattern number gives
 * the Noise parameters and the prologue that feed a noise::HandshakeState. Once its messages have
 * run, safety_code() gathers the hash, the peer's static key and the split keys into a
 * HandshakeOutcome, which derive_lane_keys() expands into a key pair per lane. Nothing here keeps
 * state between calls.
 */
#include "link/secure/keys.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "link/secure/crypto.h"

namespace tessary::link {
namespace {

// Shifts put the least significant byte first whatever the machine's own order: 33 becomes 21 00
// 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string TrustState::text() const {
  switch (value) {
    case Known: return "Known";
    case First: return "First";
    case Pairing: return "Pairing";
    default: return fmt::format("Unknown({})", value);
  }
}

Result<NoiseParams> noise_params(TrustState t) {
  switch (t.value) {
    case TrustState::Known: return NoiseParams{noise::Pattern::IK, noise::protocol_name(noise::Pattern::IK)};
    case TrustState::First: return NoiseParams{noise::Pattern::XX, noise::protocol_name(noise::Pattern::XX)};
    case TrustState::Pairing:
      return NoiseParams{noise::Pattern::XXpsk3, noise::protocol_name(noise::Pattern::XXpsk3)};
    default: return failf("unsupported handshake pattern {}", t.text());
  }
}

// Both ends mix these bytes into the handshake hash, so if they disagree on the pattern or the
// pairing message, the first encrypted field fails to open.
std::vector<std::uint8_t> noise_prologue(TrustState t, const std::optional<std::vector<std::uint8_t>>& pairing) {
  std::vector<std::uint8_t> out(labels::kPrologueTag.begin(), labels::kPrologueTag.end());
  put_u32(out, static_cast<std::uint32_t>(t.value));
  // An absent message adds nothing, while a present but empty one still adds four zero bytes, so
  // the two cases hash differently.
  if (pairing) {
    put_u32(out, static_cast<std::uint32_t>(pairing->size()));
    out.insert(out.end(), pairing->begin(), pairing->end());
  }
  return out;
}

std::vector<std::uint8_t> length_prefixed(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size() + 4);
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// The tag and the control code have fixed widths, 17 and 4 bytes, so the pairing code starts at
// offset 21 and needs no length field.
SecretBytes pairing_password(std::uint32_t control_code, std::span<const std::uint8_t> pairing_code) {
  SecretBytes pw;
  pw.append(as_bytes(labels::kPairingTag));
  std::uint8_t code[4];
  for (int i = 0; i < 4; ++i) code[i] = static_cast<std::uint8_t>(control_code >> (8 * i));
  pw.append(code);
  pw.append(pairing_code);
  return pw;
}

// 120034 splits into 120 and 34, and the padding makes that "120-034".
std::string safety_text(std::uint64_t u) { return fmt::format("{:03}-{:03}", u / 1000 % 1000, u % 1000); }

// Call it after the last handshake message: neither this nor split() checks that the handshake is
// complete.
Result<HandshakeOutcome> safety_code(Role role, const noise::HandshakeState& hs) {
  auto rs = hs.remote_static();
  if (!rs) return fail("the peer has no static key");
  HandshakeOutcome o;
  o.role = role;
  o.hash = hs.handshake_hash();
  o.peer_static = *rs;
  auto [k1, k2] = hs.split();
  o.split1 = k1;
  o.split2 = k2;
  Secret32 s;
  // Only the hash and a label go in, not the role or the split keys, so both ends reach the same
  // code.
  if (auto st = crypto::hkdf_sha256(o.hash, o.hash, as_bytes(labels::kSafety), s.span()); !st) std::abort();
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= std::uint64_t{s.data()[i]} << (8 * i);
  o.safety = safety_text(u % 1000000);
  return o;
}

// Flipping both the direction and the role leaves the XOR unchanged, so one end's sending key is
// the other end's receiving key.
Secret32 derive_lane_key(const HandshakeOutcome& o, Direction d, std::string_view label) {
  // Controller sending and host receiving use the first split key: index = direction XOR role.
  const bool second = (static_cast<std::uint32_t>(d) ^ static_cast<std::uint32_t>(o.role)) == 1;
  const Secret32& split = second ? o.split2 : o.split1;
  Secret32 key;
  if (auto st = crypto::hkdf_sha256(o.hash, split.span(), as_bytes(label), key.span()); !st) std::abort();
  return key;
}

// The lanes share the same two split keys, and the label alone keeps their keys apart.
LaneKeys derive_lane_keys(const HandshakeOutcome& o) {
  auto pair = [&](std::string_view label, ReplayMode mode) {
    return KeyPair{derive_lane_key(o, Direction::Sending, label), derive_lane_key(o, Direction::Receiving, label),
                   mode};
  };
  LaneKeys k;
  k.video = pair(labels::kVideo, ReplayMode::Windowed);
  k.bulk = pair(labels::kBulk, ReplayMode::Strict);
  k.audio = pair(labels::kAudio, ReplayMode::Windowed);
  k.control_datagram = pair(labels::kControlDatagram, ReplayMode::Windowed);
  k.peer_static = o.peer_static;
  k.safety = o.safety;
  k.control = pair(labels::kControl, ReplayMode::Strict);
  return k;
}

// Input that is empty or holds nothing but separators gives an empty string, not nullopt, so a
// caller that needs a certain length must check it.
std::optional<std::string> normalize_code(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = next_code_point(text, i);
    if (!cp) return std::nullopt;
    if (is_unicode_white_space(*cp) || *cp == U'-') continue;
    if (*cp < U'0' || *cp > U'9') return std::nullopt;
    out.push_back(static_cast<char>(*cp));
  }
  return out;
}

}  // namespace tessary::link
