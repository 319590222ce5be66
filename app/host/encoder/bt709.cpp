#include "app/host/encoder/bt709.h"

namespace tessary::app::host {
namespace {

// Kr 0.2126, Kb 0.0722; Y = 16 + 219/255 · (Kr R + Kg G + Kb B), U and V = 128 + 224/255 ·
// the colour differences scaled to ±0.5; times 8192 and rounded, chroma rows summing to 0 so
// that greys keep U = V = 128 exactly.
constexpr int kYR = 1496, kYG = 5032, kYB = 508;
constexpr int kUR = -824, kUG = -2774, kUB = 3598;
constexpr int kVR = 3598, kVG = -3268, kVB = -330;
constexpr int kYBias = (16 << 13) + 4096;
constexpr int kCBias = (128 << 13) + 4096;

inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kYR * p[2] + kYG * p[1] + kYB * p[0] + kYBias) >> 13);
}

// Converts; `put_chroma(row, col, u, v)` stores one chroma sample.
template <class PutChroma>
void convert(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* y, PutChroma put_chroma) {
  const std::size_t stride = std::size_t{w} * 4;
  for (std::uint32_t row = 0; row < h; row += 2) {
    const std::uint8_t* s0 = src + row * stride;
    const bool two = row + 1 < h;
    const std::uint8_t* s1 = two ? s0 + stride : s0;
    std::uint8_t* y0 = y + std::size_t{row} * w;
    std::uint8_t* y1 = two ? y0 + w : y0;
    std::uint32_t col = 0;
    for (; col + 1 < w; col += 2) {
      const std::uint8_t* a = s0 + col * 4;
      const std::uint8_t* b = s1 + col * 4;
      y0[col] = luma(a);
      y0[col + 1] = luma(a + 4);
      if (two) {
        y1[col] = luma(b);
        y1[col + 1] = luma(b + 4);
      }
      int n = two ? 4 : 2, half = n / 2;
      int sb = a[0] + a[4] + (two ? b[0] + b[4] : 0);
      int sg = a[1] + a[5] + (two ? b[1] + b[5] : 0);
      int sr = a[2] + a[6] + (two ? b[2] + b[6] : 0);
      int rb = (sb + half) / n, rg = (sg + half) / n, rr = (sr + half) / n;
      put_chroma(row / 2, col / 2, static_cast<std::uint8_t>((kUR * rr + kUG * rg + kUB * rb + kCBias) >> 13),
                 static_cast<std::uint8_t>((kVR * rr + kVG * rg + kVB * rb + kCBias) >> 13));
    }
    if (col < w) {  // odd width: the last column pairs with nothing
      const std::uint8_t* a = s0 + col * 4;
      const std::uint8_t* b = s1 + col * 4;
      y0[col] = luma(a);
      if (two) y1[col] = luma(b);
      int n = two ? 2 : 1, half = n / 2;
      int rb = (a[0] + (two ? b[0] : 0) + half) / n, rg = (a[1] + (two ? b[1] : 0) + half) / n,
          rr = (a[2] + (two ? b[2] : 0) + half) / n;
      put_chroma(row / 2, col / 2, static_cast<std::uint8_t>((kUR * rr + kUG * rg + kUB * rb + kCBias) >> 13),
                 static_cast<std::uint8_t>((kVR * rr + kVG * rg + kVB * rb + kCBias) >> 13));
    }
  }
}

Status check(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h, std::size_t y, std::size_t chroma,
             std::size_t chroma_need) {
  std::size_t px = std::size_t{w} * h;
  if (bgra.size() != px * 4) return failf("the picture has {} bytes, {}x{} needs {}", bgra.size(), w, h, px * 4);
  if (y != px) return failf("the luma plane has {} bytes, {}x{} needs {}", y, w, h, px);
  if (chroma != chroma_need) return failf("a chroma plane has {} bytes, {}x{} needs {}", chroma, w, h, chroma_need);
  return {};
}

}  // namespace

Status bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> y,
                    std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  const std::size_t cw = (std::size_t{w} + 1) / 2, ch = (std::size_t{h} + 1) / 2;
  if (auto s = check(bgra, w, h, y.size(), u.size(), cw * ch); !s) return s;
  if (v.size() != u.size()) return check(bgra, w, h, y.size(), v.size(), cw * ch);
  std::uint8_t* up = u.data();
  std::uint8_t* vp = v.data();
  convert(bgra.data(), w, h, y.data(), [&](std::uint32_t r, std::uint32_t c, std::uint8_t uu, std::uint8_t vv) {
    up[r * cw + c] = uu;
    vp[r * cw + c] = vv;
  });
  return {};
}

Status bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> y,
                    std::span<std::uint8_t> uv) {
  const std::size_t cw = (std::size_t{w} + 1) / 2, ch = (std::size_t{h} + 1) / 2;
  if (auto s = check(bgra, w, h, y.size(), uv.size(), cw * ch * 2); !s) return s;
  std::uint8_t* p = uv.data();
  convert(bgra.data(), w, h, y.data(), [&](std::uint32_t r, std::uint32_t c, std::uint8_t uu, std::uint8_t vv) {
    p[(r * cw + c) * 2] = uu;
    p[(r * cw + c) * 2 + 1] = vv;
  });
  return {};
}

}  // namespace tessary::app::host
