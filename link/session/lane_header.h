#pragma once
// The 16 bytes that open every lane: which session the stream belongs to and what it carries.
// Shared by both ends and by the relay, which routes lanes by this header alone.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "proto/frame.h"

namespace tessary::link {

// One set of lane kinds for the protocol and the transport.
using LaneKind = proto::LaneKind;
using proto::lane_priority;

inline constexpr std::size_t kLaneHeaderLen = 16;
// Kinds 3..7 are reserved: a header carrying one is valid and the lane is ignored by routers
// that don't know it. Anything above is refused.
inline constexpr std::uint8_t kLaneKindMax = 7;
inline constexpr std::array<std::uint8_t, 4> kLaneMagic = {'T', 'Y', 'S', '9'};

using LaneHeaderBytes = std::array<std::uint8_t, kLaneHeaderLen>;

struct LaneHeader {
  std::uint64_t session_id = 0;
  std::uint8_t kind = 0;  // raw byte: 0..7
  // Whether the kind is one this version acts on.
  bool known_kind() const { return kind <= static_cast<std::uint8_t>(LaneKind::Bulk); }
};

LaneHeaderBytes encode_lane_header(std::uint64_t session_id, std::uint8_t kind);
inline LaneHeaderBytes encode_lane_header(std::uint64_t session_id, LaneKind kind) {
  return encode_lane_header(session_id, static_cast<std::uint8_t>(kind));
}
// nullopt for a wrong magic or a kind above 7. The priority byte and the two trailing bytes
// are not looked at.
std::optional<LaneHeader> parse_lane_header(std::span<const std::uint8_t, kLaneHeaderLen> bytes);

}  // namespace tessary::link
