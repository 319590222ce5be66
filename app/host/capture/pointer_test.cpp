#include "app/host/capture/pointer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tessary::app::host {
namespace {

std::array<std::uint8_t, 4> px(const proto::CursorShape& s, int x, int y) {
  const std::uint8_t* p = &s.rgba[(y * s.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<std::uint8_t, 4> kClear{0, 0, 0, 0}, kBlack{0, 0, 0, 255}, kWhite{255, 255, 255, 255};

TEST(PointerShape, MonochromeHalvesTheHeightAndOutlinesInvertedPixels) {
  // 32 wide, 64 mask rows: AND mask rows 0..31, XOR mask rows 32..63, 4 bytes a row.
  const int pitch = 4;
  std::vector<std::uint8_t> buf(pitch * 64, 0);
  auto set = [&](int row, int x) { buf[row * pitch + x / 8] |= 0x80 >> (x % 8); };
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) set(y, x);  // AND everywhere: transparent by default
  set(32 + 5, 5);                            // AND 1, XOR 1 at (5, 5): invert
  set(32 + 5, 6);                            // a second invert pixel beside it
  buf[7 * pitch + 0] &= 0x7f;                // (0, 7): AND 0, XOR 0 -> black
  buf[4 * pitch + 0] &= static_cast<std::uint8_t>(~(0x80 >> 5));  // (5, 4): AND 0 ...
  set(32 + 4, 5);                                                 // ... XOR 1 -> white
  auto s = convert_pointer_shape(PointerShapeType::Monochrome, 32, 64, pitch, 40, -3, buf);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 32);
  EXPECT_EQ(s->height, 32);
  EXPECT_EQ(s->hot_x, 31);  // clamped into the picture
  EXPECT_EQ(s->hot_y, 0);
  EXPECT_EQ(px(*s, 5, 5), kBlack);
  EXPECT_EQ(px(*s, 6, 5), kBlack);  // an inverted neighbour stays black
  EXPECT_EQ(px(*s, 4, 5), kWhite);  // transparent neighbours become the outline
  EXPECT_EQ(px(*s, 5, 6), kWhite);
  EXPECT_EQ(px(*s, 0, 7), kBlack);
  EXPECT_EQ(px(*s, 5, 4), kWhite);  // was opaque white already
  EXPECT_EQ(px(*s, 10, 10), kClear);
}

TEST(PointerShape, ColourAndMaskedColour) {
  std::vector<std::uint8_t> bgra = {10, 20, 30, 128, 1, 2, 3, 0};
  auto c = convert_pointer_shape(PointerShapeType::Color, 2, 1, 8, 0, 0, bgra);
  ASSERT_TRUE(c);
  EXPECT_EQ(px(*c, 0, 0), (std::array<std::uint8_t, 4>{30, 20, 10, 128}));
  // Masked: mask 0 is opaque colour; a set mask with colour inverts, without colour is clear.
  std::vector<std::uint8_t> masked = {10, 20, 30, 0, 0, 0, 9, 255, 0, 0, 0, 255};
  auto m = convert_pointer_shape(PointerShapeType::MaskedColor, 3, 1, 12, 0, 0, masked);
  ASSERT_TRUE(m);
  EXPECT_EQ(px(*m, 0, 0), (std::array<std::uint8_t, 4>{30, 20, 10, 255}));
  EXPECT_EQ(px(*m, 1, 0), kBlack);
  EXPECT_EQ(px(*m, 2, 0), kWhite);
}

TEST(PointerShape, OutsideSizesAndShortBuffersGiveNoShape) {
  std::vector<std::uint8_t> big(257 * 4 * 2, 0);
  EXPECT_FALSE(convert_pointer_shape(PointerShapeType::Color, 257, 1, 257 * 4, 0, 0, big));
  EXPECT_FALSE(convert_pointer_shape(PointerShapeType::Color, 0, 1, 0, 0, 0, big));
  EXPECT_FALSE(convert_pointer_shape(PointerShapeType::Monochrome, 8, 1, 1, 0, 0, big));  // half of 1 is 0
  EXPECT_FALSE(convert_pointer_shape(PointerShapeType::Color, 2, 2, 8, 0, 0, std::vector<std::uint8_t>(15)));
  EXPECT_FALSE(convert_pointer_shape(PointerShapeType::Color, 2, 2, 4, 0, 0, std::vector<std::uint8_t>(64)));
  EXPECT_TRUE(convert_pointer_shape(PointerShapeType::Color, 256, 256, 1024, 0, 0, std::vector<std::uint8_t>(1 << 18)));
  std::vector<std::uint32_t> argb(4);
  EXPECT_FALSE(convert_x_cursor(1ull << 33, 1, 0, 0, argb));
  EXPECT_FALSE(convert_x_cursor(2, 3, 0, 0, argb));  // fewer pixels than the size says
}

TEST(PointerShape, XCursorIsUnpremultiplied) {
  // Half-transparent pure red, stored premultiplied as 0x80800000.
  std::vector<std::uint32_t> argb = {0x80800000, 0xff00ff00, 0x00000000, 0x40102030};
  auto s = convert_x_cursor(2, 2, 1, 1, argb);
  ASSERT_TRUE(s);
  EXPECT_EQ(px(*s, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 128}));
  EXPECT_EQ(px(*s, 1, 0), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_EQ(px(*s, 0, 1), kClear);
  EXPECT_EQ(px(*s, 1, 1), (std::array<std::uint8_t, 4>{64, 128, 191, 64}));
  EXPECT_TRUE(is_blank_cursor(1, 1, std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(is_blank_cursor(1, 1, std::vector<std::uint32_t>{0xff000000}));
}

}  // namespace
}  // namespace tessary::app::host
