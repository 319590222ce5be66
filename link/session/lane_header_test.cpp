/*
 * Pins the header's exact byte layout, then encodes headers, some with one byte patched, to see
 * which the parser refuses.
 */
#include "link/session/lane_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessary::link {
namespace {

TEST(LaneHeader, BytesOnTheWire) {
  auto control = encode_lane_header(0x0102030405060708, LaneKind::Control);
  // The session id goes out lowest byte first, so its bytes read 8 down to 1; 0x0A at byte 13 is
  // Control's priority.
  EXPECT_EQ(std::vector<std::uint8_t>(control.begin(), control.end()),
            (std::vector<std::uint8_t>{0x54, 0x59, 0x53, 0x39, 8, 7, 6, 5, 4, 3, 2, 1, 0x00, 0x0A, 0, 0}));
  auto video = encode_lane_header(1, LaneKind::Video);
  // Bytes 12 to 15: kind 1, priority 0, then the zero tail.
  EXPECT_EQ(std::vector<std::uint8_t>(video.begin() + 12, video.end()), (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST(LaneHeader, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    int patch_at;  // -1: none
    std::uint8_t patch;
    bool accepted;
  };
  const Case cases[] = {
      {"control", 0, -1, 0, true},
      {"bulk", 2, -1, 0, true},
      {"reserved kind 7 is returned", 7, -1, 0, true},
      {"kind 8 is refused", 8, -1, 0, false},
      {"kind 255 is refused", 255, -1, 0, false},
      {"priority byte is ignored", 1, 13, 200, true},
      {"trailing bytes need not be zero", 1, 15, 0xff, true},
      {"wrong magic", 0, 3, '8', false},
  };
  for (const auto& c : cases) {
    // Kinds 8 and 255 pass through the encoder unchanged, so the refusal tested is the parser's.
    auto b = encode_lane_header(0xfeedface12345678, c.kind);
    if (c.patch_at >= 0) b[c.patch_at] = c.patch;
    auto h = parse_lane_header(b);
    EXPECT_EQ(h.has_value(), c.accepted) << c.name;
    // Patches at 13 or 15 must leave the id and kind as encoded.
    if (h) {
      EXPECT_EQ(h->session_id, 0xfeedface12345678u) << c.name;
      EXPECT_EQ(h->kind, c.kind) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessary::link
