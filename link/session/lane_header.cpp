/*
 * Encodes a lane header without checking the kind; the parser is where a bad magic or kind is
 * refused.
 */
#include "link/session/lane_header.h"

#include <algorithm>

namespace tessary::link {

LaneHeaderBytes encode_lane_header(std::uint64_t session_id, std::uint8_t kind) {
  // Zeroes bytes 14 and 15, which nothing below sets.
  LaneHeaderBytes b{};
  std::copy(kLaneMagic.begin(), kLaneMagic.end(), b.begin());
  for (int i = 0; i < 8; ++i) b[4 + i] = static_cast<std::uint8_t>(session_id >> (8 * i));
  b[12] = kind;
  b[13] = lane_priority(kind);
  return b;
}

std::optional<LaneHeader> parse_lane_header(std::span<const std::uint8_t, kLaneHeaderLen> bytes) {
  if (!std::equal(kLaneMagic.begin(), kLaneMagic.end(), bytes.begin())) return std::nullopt;
  if (bytes[12] > kLaneKindMax) return std::nullopt;
  LaneHeader h;
  // Widened before the shift: a byte promotes to int, too narrow for shifts up to 56.
  for (int i = 0; i < 8; ++i) h.session_id |= std::uint64_t{bytes[4 + i]} << (8 * i);
  h.kind = bytes[12];
  return h;
}

}  // namespace tessary::link
