#include "app/host/encoder/bt709.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
inline std::uint8_t chroma_u(int r, int g, int b) {
  return static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + kCBias) >> 13);
}
inline std::uint8_t chroma_v(int r, int g, int b) {
  return static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + kCBias) >> 13);
}

#if defined(__SSE2__)
// Four pixels' weighted channel sums: pmaddwd gives (B·cb + G·cg, R·cr + A·0) per pixel and the
// halves are then added: the same integer arithmetic as the scalar formulas.
inline __m128i weigh4(__m128i lo, __m128i hi, __m128i coef) {
  __m128 a = _mm_castsi128_ps(_mm_madd_epi16(lo, coef));
  __m128 b = _mm_castsi128_ps(_mm_madd_epi16(hi, coef));
  __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(even, odd);
}

// Luma of 16 pixels.
inline void luma16(const std::uint8_t* s, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i coef = _mm_set_epi16(0, kYR, kYG, kYB, 0, kYR, kYG, kYB);
  const __m128i bias = _mm_set1_epi32(kYBias);
  __m128i r[4];
  for (int i = 0; i < 4; ++i) {
    __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i * 16));
    __m128i sum = weigh4(_mm_unpacklo_epi8(px, zero), _mm_unpackhi_epi8(px, zero), coef);
    r[i] = _mm_srai_epi32(_mm_add_epi32(sum, bias), 13);
  }
  __m128i packed = _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
}

// The rounded 2×2 averages of two blocks (4 pixels of each of two rows), 16-bit B, G, R, A.
inline __m128i average2(const std::uint8_t* a, const std::uint8_t* b) {
  const __m128i zero = _mm_setzero_si128();
  __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(pa, zero), _mm_unpacklo_epi8(pb, zero));  // pixels 0, 1
  __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(pa, zero), _mm_unpackhi_epi8(pb, zero));  // pixels 2, 3
  __m128i blocks =
      _mm_unpacklo_epi64(_mm_add_epi16(lo, _mm_srli_si128(lo, 8)), _mm_add_epi16(hi, _mm_srli_si128(hi, 8)));
  return _mm_srli_epi16(_mm_add_epi16(blocks, _mm_set1_epi16(2)), 2);
}

// U and V of 8 blocks (16 pixels of two rows).
inline void chroma8(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* u8, std::uint8_t* v8) {
  const __m128i ucoef = _mm_set_epi16(0, kUR, kUG, kUB, 0, kUR, kUG, kUB);
  const __m128i vcoef = _mm_set_epi16(0, kVR, kVG, kVB, 0, kVR, kVG, kVB);
  const __m128i bias = _mm_set1_epi32(kCBias);
  __m128i avg[4];
  for (int i = 0; i < 4; ++i) avg[i] = average2(a + i * 16, b + i * 16);
  __m128i us[2], vs[2];
  for (int i = 0; i < 2; ++i) {
    us[i] = _mm_srai_epi32(_mm_add_epi32(weigh4(avg[2 * i], avg[2 * i + 1], ucoef), bias), 13);
    vs[i] = _mm_srai_epi32(_mm_add_epi32(weigh4(avg[2 * i], avg[2 * i + 1], vcoef), bias), 13);
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u8),
                   _mm_packus_epi16(_mm_packs_epi32(us[0], us[1]), _mm_setzero_si128()));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v8),
                   _mm_packus_epi16(_mm_packs_epi32(vs[0], vs[1]), _mm_setzero_si128()));
}
#endif

// Converts rows [first, end) (first even); `put(row, col, u, v, n)` stores n chroma samples
// from col on. Groups of 16 pixels go through the vector kernels; the rest (and an odd last
// column or row) through the scalar formulas, which give the same numbers.
template <class Put>
void convert(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* y, Put put, std::uint32_t first,
             std::uint32_t end) {
  const std::size_t stride = std::size_t{w} * 4;
  for (std::uint32_t row = first; row < end; ++row) {
    const std::uint8_t* s = src + row * stride;
    std::uint8_t* out = y + std::size_t{row} * w;
    std::uint32_t col = 0;
#if defined(__SSE2__)
    for (; col + 16 <= w; col += 16) luma16(s + col * 4, out + col);
#endif
    for (; col < w; ++col) out[col] = luma(s + col * 4);
  }
  const std::uint32_t even_w = w & ~1u;
  for (std::uint32_t row = first; row < end; row += 2) {
    const std::uint8_t* a = src + row * stride;
    // With one row only, the row counts twice: the average is the same.
    const std::uint8_t* b = row + 1 < h ? a + stride : a;
    const std::uint32_t cr = row / 2;
    std::uint32_t col = 0;
#if defined(__SSE2__)
    for (; col + 16 <= even_w; col += 16) {
      std::uint8_t u8[8], v8[8];
      chroma8(a + col * 4, b + col * 4, u8, v8);
      put(cr, col / 2, u8, v8, 8);
    }
#endif
    for (; col < even_w; col += 2) {
      const std::uint8_t* p = a + col * 4;
      const std::uint8_t* q = b + col * 4;
      int rb = (p[0] + p[4] + q[0] + q[4] + 2) >> 2;
      int rg = (p[1] + p[5] + q[1] + q[5] + 2) >> 2;
      int rr = (p[2] + p[6] + q[2] + q[6] + 2) >> 2;
      std::uint8_t u = chroma_u(rr, rg, rb), v = chroma_v(rr, rg, rb);
      put(cr, col / 2, &u, &v, 1);
    }
    if (even_w < w) {
      const std::uint8_t* p = a + even_w * 4;
      const std::uint8_t* q = b + even_w * 4;
      int rb = (p[0] + q[0] + 1) >> 1, rg = (p[1] + q[1] + 1) >> 1, rr = (p[2] + q[2] + 1) >> 1;
      std::uint8_t u = chroma_u(rr, rg, rb), v = chroma_v(rr, rg, rb);
      put(cr, even_w / 2, &u, &v, 1);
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
                    std::span<std::uint8_t> u, std::span<std::uint8_t> v, const ChangedRows& rows) {
  const std::size_t cw = (std::size_t{w} + 1) / 2, ch = (std::size_t{h} + 1) / 2;
  if (auto s = check(bgra, w, h, y.size(), u.size(), cw * ch); !s) return s;
  if (v.size() != u.size()) return check(bgra, w, h, y.size(), v.size(), cw * ch);
  std::uint8_t* up = u.data();
  std::uint8_t* vp = v.data();
  auto put = [&](std::uint32_t r, std::uint32_t c, const std::uint8_t* us, const std::uint8_t* vs, int n) {
    std::memcpy(up + r * cw + c, us, static_cast<std::size_t>(n));
    std::memcpy(vp + r * cw + c, vs, static_cast<std::size_t>(n));
  };
  if (rows.everything()) {
    convert(bgra.data(), w, h, y.data(), put, 0, h);
    return {};
  }
  // A chroma sample covers two rows: a band widens to whole pairs.
  const ChangedRows within = rows.clipped(h);
  for (const auto& [begin, end] : within.bands())
    convert(bgra.data(), w, h, y.data(), put, begin & ~1u, std::min(h, (end + 1) & ~1u));
  return {};
}

Status bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> y,
                    std::span<std::uint8_t> uv) {
  const std::size_t cw = (std::size_t{w} + 1) / 2, ch = (std::size_t{h} + 1) / 2;
  if (auto s = check(bgra, w, h, y.size(), uv.size(), cw * ch * 2); !s) return s;
  std::uint8_t* p = uv.data();
  convert(
      bgra.data(), w, h, y.data(),
      [&](std::uint32_t r, std::uint32_t c, const std::uint8_t* us, const std::uint8_t* vs, int n) {
        std::uint8_t* out = p + (r * cw + c) * 2;
        for (int i = 0; i < n; ++i) {
          out[i * 2] = us[i];
          out[i * 2 + 1] = vs[i];
        }
      },
      0, h);
  return {};
}

}  // namespace tessary::app::host
