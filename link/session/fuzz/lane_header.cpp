// The lane-header reader sees the first bytes of every stream a peer or the relay opens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "link/session/lane_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary::link;
  if (size < kLaneHeaderLen) return 0;
  std::span<const std::uint8_t, kLaneHeaderLen> bytes(data, kLaneHeaderLen);
  auto h = parse_lane_header(bytes);
  if (h) {
    // What was accepted must encode back to the same routing fields.
    auto again = parse_lane_header(encode_lane_header(h->session_id, h->kind));
    if (!again || again->session_id != h->session_id || again->kind != h->kind) std::abort();
  }
  return 0;
}
