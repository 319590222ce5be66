#include "app/host/encoder/scaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace tessary::app::host {
namespace {

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The scale written out plainly in floating point: for each output pixel, the cubic's weights
// over the source positions around its centre (edges repeated), normalised, across then down.
std::vector<std::uint8_t> reference_scale(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
                                          std::uint32_t dw, std::uint32_t dh) {
  auto cubic = [](double x) {
    x = std::fabs(x);
    return x < 1 ? 1.5 * x * x * x - 2.5 * x * x + 1 : x < 2 ? -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2 : 0.0;
  };
  // weights[j] = (source position, weight) pairs for output position j.
  auto weights = [&](std::uint32_t n, std::uint32_t m) {
    std::vector<std::vector<std::pair<std::uint32_t, double>>> out(m);
    const double ratio = double(n) / m, stretch = std::max(ratio, 1.0);
    for (std::uint32_t j = 0; j < m; ++j) {
      const double c = (j + 0.5) * ratio - 0.5;
      double sum = 0;
      for (int i = int(std::floor(c - 2 * stretch)); i <= int(std::ceil(c + 2 * stretch)); ++i) {
        double w = cubic((i - c) / stretch);
        out[j].push_back({std::uint32_t(std::clamp(i, 0, int(n) - 1)), w});
        sum += w;
      }
      for (auto& p : out[j]) p.second /= sum;
    }
    return out;
  };
  const auto wx = weights(sw, dw), wy = weights(sh, dh);
  std::vector<double> across(std::size_t{sh} * dw * 4);
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = 0; x < dw; ++x)
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (auto [i, w] : wx[x]) v += w * src[(std::size_t{y} * sw + i) * 4 + c];
        across[(std::size_t{y} * dw + x) * 4 + c] = v;
      }
  std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
  for (std::uint32_t y = 0; y < dh; ++y)
    for (std::size_t k = 0; k < std::size_t{dw} * 4; ++k) {
      double v = 0;
      for (auto [i, w] : wy[y]) v += w * across[std::size_t{i} * dw * 4 + k];
      out[std::size_t{y} * dw * 4 + k] = std::uint8_t(std::clamp(std::lround(v), 0L, 255L));
    }
  return out;
}

// Every kernel this processor runs matches the plain scale within one step of rounding, gives
// the scalar kernel's bytes exactly, and gives the same bytes when the picture is scaled in
// uneven bands by one reused scaler as in one piece. A picture of noise leaves no overshoot or
// edge unexercised.
TEST(Scaler, MatchesThePlainScaleInEveryKernelAndBand) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  } cases[] = {
      {7, 5, 7, 5},          // same size
      {1, 1, 3, 2},          // one pixel up
      {5, 1, 2, 7},          // one row: down across, up down
      {3, 3, 1, 1},          // down to one pixel
      {33, 17, 4, 3},        // shrinking eightfold: many taps
      {2, 2, 37, 29},        // growing a lot
      {100, 50, 100, 64},    // only the height grows
      {640, 360, 1280, 720}, // twice the size
      {1281, 721, 853, 480}, // odd sizes down
      {1920, 1080, 1280, 720},
  };
  std::vector<ScalerKernel> kernels;
  for (auto k : {ScalerKernel::Scalar, ScalerKernel::Sse2, ScalerKernel::Avx2})
    if (scaler_kernel_supported(k)) kernels.push_back(k);
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
    const auto src = noise(std::size_t{c.sw} * c.sh * 4, ++seed);
    const auto want = reference_scale(src, c.sw, c.sh, c.dw, c.dh);
    std::vector<std::uint8_t> scalar;
    for (auto k : kernels) {
      SCOPED_TRACE(::testing::Message() << "kernel " << int(k));
      Scaler s(k);
      ASSERT_EQ(s.kernel(), k);
      std::vector<std::uint8_t> out(want.size(), 0);
      ASSERT_TRUE(s.scale(src, c.sw, c.sh, out, c.dw, c.dh, 0, c.dh));
      int worst = 0;
      for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(int(out[i]) - int(want[i])));
      EXPECT_LE(worst, 1);
      if (c.sw == c.dw && c.sh == c.dh) EXPECT_TRUE(out == src) << "the same size changed pixels";
      if (k == ScalerKernel::Scalar) scalar = out;
      EXPECT_TRUE(out == scalar) << "differs from the scalar kernel";

      std::vector<std::uint8_t> banded(want.size(), 0);
      const std::uint32_t cuts[] = {0, c.dh / 3, c.dh / 3 + 1, c.dh};
      for (int b = 2; b >= 0; --b) {  // bottom band first: nothing may depend on the order
        ASSERT_TRUE(s.scale(src, c.sw, c.sh, banded, c.dw, c.dh, cuts[b], cuts[b + 1] - cuts[b]));
      }
      EXPECT_TRUE(banded == out) << "bands differ from one piece";
    }
  }
}

TEST(Scaler, RefusesPicturesThatDontFit) {
  Scaler s;
  std::vector<std::uint8_t> src(10 * 10 * 4), dst(5 * 5 * 4);
  auto short_src = s.scale(std::span(src).first(399), 10, 10, dst, 5, 5, 0, 5);
  ASSERT_FALSE(short_src);
  EXPECT_EQ(short_src.error().to_string(), "invalid source image: 399 bytes for 10x10");
  auto past_end = s.scale(src, 10, 10, dst, 5, 5, 3, 3);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().to_string(), "invalid target image: 100 bytes for 5x5, rows 3..6");
  EXPECT_FALSE(s.scale(src, 10, 10, std::span(dst).first(99), 5, 5, 0, 1));
  EXPECT_FALSE(s.scale(src, 0, 10, dst, 5, 5, 0, 1));
  EXPECT_TRUE(s.scale(src, 10, 10, dst, 5, 5, 5, 0));
}

}  // namespace
}  // namespace tessary::app::host
