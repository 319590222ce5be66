/*
 * Checks the two BGRA converters against three independent measures: fixed codes for pure colours,
 * a floating-point reference on random pictures, and libswscale on a patterned one. The random
 * test also compares NV12 output with I420 output, and another test converts only some rows over
 * existing planes and compares with a full conversion. The tests share a reference formula and a
 * plane holder whose sizes follow the converters' packed layout. One code value of difference is
 * allowed where rounding may differ; elsewhere equality is exact.
 */
#include "app/host/encoder/bt709.h"

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace tessary::app::host {
namespace {

struct Yuv {
  int y, u, v;
};

// The formulas in double precision: BT.709, limited range, chroma from the 2×2 average.
Yuv reference(double r, double g, double b) {
  // The weights sum to 1, so a grey has luma equal to its own level and both colour differences
  // are zero.
  double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  double luma = (kr * r + kg * g + kb * b) / 255;
  // The divisors scale each difference to ±0.5: pure blue has luma 0.0722, so pb = 0.9278 / 1.8556
  // = 0.5 and U = 128 + 112 = 240.
  double pb = (b / 255 - luma) / (2 * (1 - kb)), pr = (r / 255 - luma) / (2 * (1 - kr));
  return {static_cast<int>(std::lround(16 + 219 * luma)), static_cast<int>(std::lround(128 + 224 * pb)),
          static_cast<int>(std::lround(128 + 224 * pr))};
}

// Members initialise in declaration order, and v takes its size from u, so u must stay declared
// before v.
struct Planes {
  std::vector<std::uint8_t> y, u, v;
  Planes(std::uint32_t w, std::uint32_t h)
      : y(std::size_t{w} * h), u(((w + 1) / 2) * std::size_t{(h + 1) / 2}), v(u.size()) {}
};

// Red, for example: Y = (1496·255 + 135168) >> 13 = 63, where the bias holds both the offset 16
// and the rounding half. A 2×2 picture is too narrow for the 16-pixel kernels, so this exercises
// the scalar formulas.
TEST(Bt709, PrimaryColoursGiveTheStandardCodes) {
  struct Case {
    std::uint8_t r, g, b;
    Yuv want;
  } cases[] = {
      {255, 255, 255, {235, 128, 128}}, {0, 0, 0, {16, 128, 128}},    {255, 0, 0, {63, 102, 240}},
      {0, 255, 0, {173, 42, 26}},       {0, 0, 255, {32, 240, 118}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bgra;
    for (int i = 0; i < 4; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 0});
    Planes p(2, 2);
    ASSERT_TRUE(bgra_to_i420(bgra, 2, 2, p.y, p.u, p.v));
    EXPECT_EQ(p.y[3], c.want.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(p.u[0], c.want.u);
    EXPECT_EQ(p.v[0], c.want.v);
  }
}

TEST(Bt709, RandomPicturesWithinOneOfTheFormulasAndNv12MatchesI420) {
  std::mt19937 rng(3);
  // The sizes pick different paths: 64 wide is whole groups of 16, 33×17 adds an odd column and
  // row after two groups, 1×1 has only the odd column, and 7×2 has pairs plus an odd column.
  for (auto [w, h] : {std::pair{64u, 48u}, {33u, 17u}, {1u, 1u}, {7u, 2u}}) {
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
    Planes p(w, h);
    ASSERT_TRUE(bgra_to_i420(bgra, w, h, p.y, p.u, p.v));
    const std::uint32_t cw = (w + 1) / 2;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* px = &bgra[(y * w + x) * 4];
        EXPECT_NEAR(p.y[y * w + x], reference(px[2], px[1], px[0]).y, 1);
      }
    }
    for (std::uint32_t cy = 0; cy < (h + 1) / 2; ++cy) {
      for (std::uint32_t cx = 0; cx < cw; ++cx) {
        double r = 0, g = 0, b = 0;
        int n = 0;
        // The bounds stop at the picture's edge, so n is 4 inside, 2 on an odd edge and 1 in an
        // odd corner.
        for (std::uint32_t y = cy * 2; y < std::min(h, cy * 2 + 2); ++y) {
          for (std::uint32_t x = cx * 2; x < std::min(w, cx * 2 + 2); ++x, ++n) {
            const std::uint8_t* px = &bgra[(y * w + x) * 4];
            r += px[2], g += px[1], b += px[0];
          }
        }
        // The reference keeps the fractional average while the converter rounds it before applying
        // the matrix, hence the tolerance of 1.
        Yuv ref = reference(r / n, g / n, b / n);
        EXPECT_NEAR(p.u[cy * cw + cx], ref.u, 1) << w << "x" << h;
        EXPECT_NEAR(p.v[cy * cw + cx], ref.v, 1) << w << "x" << h;
      }
    }
    std::vector<std::uint8_t> y2(p.y.size()), uv(p.u.size() * 2);
    ASSERT_TRUE(bgra_to_nv12(bgra, w, h, y2, uv));
    EXPECT_EQ(y2, p.y);
    for (std::size_t i = 0; i < p.u.size(); ++i) {
      ASSERT_EQ(uv[i * 2], p.u[i]);
      ASSERT_EQ(uv[i * 2 + 1], p.v[i]);
    }
  }
}

// Converting only the changed rows into the planes of the picture before gives the planes of a
// whole conversion, also where a band starts or ends on an odd row or at an odd last row.
TEST(Bt709, ChangedRowsOnlyMatchAWholeConversion) {
  // Bands {3, 4} and {29, 40} widen to rows 2–4 and 28–30, ends excluded; {16, 17} in 17 rows
  // stays at the single last row.
  std::mt19937 rng(5);
  struct Case {
    std::uint32_t w, h;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;
  } cases[] = {
      {64, 48, {{3, 4}, {10, 20}}},
      {33, 17, {{16, 17}, {0, 1}}},
      {40, 30, {{29, 40}}},  // past the last row: cut to it
      {40, 30, {}},          // nothing changed
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> before(std::size_t{c.w} * c.h * 4);
    for (auto& b : before) b = static_cast<std::uint8_t>(rng());
    auto after = before;
    ChangedRows rows = ChangedRows::none();
    for (auto [b, e] : c.bands) {
      rows.add(b, e);
      // New noise goes only into the listed rows, capped at the picture's end because a band may
      // run past it.
      for (std::size_t i = std::size_t{b} * c.w * 4; i < std::min<std::size_t>(e, c.h) * c.w * 4; ++i)
        after[i] = static_cast<std::uint8_t>(rng());
    }
    Planes kept(c.w, c.h), whole(c.w, c.h);
    ASSERT_TRUE(bgra_to_i420(before, c.w, c.h, kept.y, kept.u, kept.v));
    // The planes still hold the earlier picture here, so a changed row left unconverted would show
    // up as a mismatch.
    ASSERT_TRUE(bgra_to_i420(after, c.w, c.h, kept.y, kept.u, kept.v, rows));
    ASSERT_TRUE(bgra_to_i420(after, c.w, c.h, whole.y, whole.u, whole.v));
    EXPECT_TRUE(kept.y == whole.y && kept.u == whole.u && kept.v == whole.v) << c.w << "x" << c.h;
  }
}

TEST(Bt709, MismatchedBuffersAreRefused) {
  Planes p(4, 4);
  std::vector<std::uint8_t> bgra(4 * 4 * 4);
  EXPECT_FALSE(bgra_to_i420(std::span(bgra).first(60), 4, 4, p.y, p.u, p.v));
  EXPECT_FALSE(bgra_to_i420(bgra, 4, 4, std::span(p.y).first(15), p.u, p.v));
  // U has the right size here, so this reaches the separate comparison of V with U.
  EXPECT_FALSE(bgra_to_i420(bgra, 4, 4, p.y, p.u, std::span(p.v).first(3)));
  // A 4×4 picture needs 8 bytes of interleaved chroma, four U,V pairs.
  std::vector<std::uint8_t> uv(7);
  EXPECT_FALSE(bgra_to_nv12(bgra, 4, 4, p.y, uv));
}

// A screen-like picture beside the scaling library's own BT.709 limited-range conversion.
TEST(Bt709, CloseToTheScalingLibrarysConversion) {
  const int w = 320, h = 200;
  std::vector<std::uint8_t> bgra(w * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &bgra[(y * w + x) * 4];
      // Glyph-like speckle on bands, in 2×2 blocks: how the libraries subsample chroma inside
      // a block is their own business, the conversion itself is what is compared.
      bool text = (y / 8 + x / 6) % 3 == 0 && ((x / 2 * 7 + y / 2 * 13) % 5 < 2);
      // Halving and doubling gives both pixels of a pair one value: x = 2 and x = 3 both yield 1.
      std::uint8_t base = static_cast<std::uint8_t>((x / 2 * 2 * 255) / w);
      p[0] = text ? 20 : base;
      p[1] = text ? 20 : static_cast<std::uint8_t>(255 - base);
      p[2] = text ? 20 : static_cast<std::uint8_t>((y / 2 * 2 * 255) / h);
    }
  }
  Planes ours(w, h), lib(w, h);
  ASSERT_TRUE(bgra_to_i420(bgra, w, h, ours.y, ours.u, ours.v));
  // Source and target sizes are equal, so the library converts colour and subsamples chroma
  // without resizing luma.
  SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P,
                                   SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Full-range input (1), limited-range output (0), brightness 0, and contrast and saturation at
  // 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* src[] = {bgra.data()};
  int src_stride[] = {w * 4};
  std::uint8_t* dst[] = {lib.y.data(), lib.u.data(), lib.v.data()};
  int dst_stride[] = {w, w / 2, w / 2};
  sws_scale(ctx, src, src_stride, 0, h, dst, dst_stride);
  sws_freeContext(ctx);
  int max_y = 0, max_c = 0;
  for (std::size_t i = 0; i < ours.y.size(); ++i) max_y = std::max(max_y, std::abs(ours.y[i] - lib.y[i]));
  for (std::size_t i = 0; i < ours.u.size(); ++i) {
    max_c = std::max({max_c, std::abs(ours.u[i] - lib.u[i]), std::abs(ours.v[i] - lib.v[i])});
  }
  std::printf("largest difference from the scaling library: luma %d, chroma %d\n", max_y, max_c);
  RecordProperty("max_luma_difference", max_y);
  RecordProperty("max_chroma_difference", max_c);
  EXPECT_LE(max_y, 1);
  EXPECT_LE(max_c, 1);
}

}  // namespace
}  // namespace tessary::app::host
