/*
 * Scales BGRA pictures by turning each axis into a table of fixed-point weights and running the
 * tables in two passes. scale() checks its input, rebuilds the tables when a size differs from the
 * last call, then for each output row fills a ring with the source rows it needs, filtered across,
 * and sums them down into bytes. The AVX2 kernels hand their leftover values to the narrower ones.
 * Tables and ring are members written without a lock, so two threads must not call scale() on one
 * Scaler at once.
 */
#include "app/host/encoder/scaler.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#define TESSARY_SCALER_X86 1
#endif

namespace tessary::app::host {
namespace {
namespace scaling {

// With 14 bits, one (16384) and the cubic's overshoot above it fit the signed 16-bit weights that
// the multiply-add instructions take; 15 bits would put one at 32768, out of range.
constexpr int kWeightBits = 14;
constexpr int kWeightOne = 1 << kWeightBits;
// Rows filtered across keep 6 fractional bits: 8-bit pixels times the largest overshoot of the
// filter (below 1.2) stay far inside 16 bits, and the down pass can sum them in 32 bits.
constexpr int kAcrossShift = kWeightBits - 6;
constexpr int kAcrossRound = 1 << (kAcrossShift - 1);
// Takes off the weights' 14 bits and the 6 fractional bits the across pass left. White stays exact
// through both: 255 · 16384 >> 8 is 16320, and 16320 · 16384 >> 20 is 255.
constexpr int kDownShift = kWeightBits + 6;
constexpr int kDownRound = 1 << (kDownShift - 1);

// The cubic is 1 at 0 and 0 at 1 and 2, so an axis that keeps its size copies its pixels. Halfway
// between pixels it gives 0.5625 at distance 0.5 and −0.0625 at 1.5, two of each summing to 1; the
// negative part is what causes overshoot.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

std::int32_t pair(std::int16_t a, std::int16_t b) {
  // Going through uint16_t keeps a negative `a` from spreading its sign bits over `b`: pair(-1, 2)
  // is 0x0002FFFF. The first weight sits in the low half, where the multiply-add meets the first
  // of two interleaved values.
  return static_cast<std::int32_t>(static_cast<std::uint16_t>(a) | (std::uint32_t{static_cast<std::uint16_t>(b)} << 16));
}

// One source row across into dw × 4 values.
void across_scalar(const std::uint8_t* src, const Scaler::Filter& f, std::uint32_t from, std::uint32_t dw,
                   std::int16_t* out) {
  const std::uint32_t taps = f.taps;
  for (std::uint32_t x = from; x < dw; ++x) {
    const std::uint8_t* s = src + std::size_t{f.start[x]} * 4;
    const std::int16_t* w = f.weights.data() + std::size_t{x} * taps;
    for (int c = 0; c < 4; ++c) {
      std::int32_t acc = 0;
      for (std::uint32_t k = 0; k < taps; ++k) acc += w[k] * s[k * 4 + c];
      // Not clamped to 0..255 · 64: the down pass needs the overshoot intact, or the result would
      // differ from a true two-axis filter.
      out[x * 4 + c] = static_cast<std::int16_t>((acc + kAcrossRound) >> kAcrossShift);
    }
  }
}

// One output row down from `taps` rows filtered across.
void down_scalar(const std::int16_t* const* rows, const std::int16_t* w, std::uint32_t taps, std::size_t n,
                 std::size_t from, std::uint8_t* out) {
  // `i` counts channel values, not pixels; `from` lets the vector kernels leave just their tail to
  // this loop.
  for (std::size_t i = from; i < n; ++i) {
    std::int32_t acc = 0;
    for (std::uint32_t k = 0; k < taps; ++k) acc += w[k] * rows[k][i];
    out[i] = static_cast<std::uint8_t>(std::clamp((acc + kDownRound) >> kDownShift, 0, 255));
  }
}

#if TESSARY_SCALER_X86
// Two neighbouring pixels' channels side by side as 16-bit values (B0 B1 G0 G1 R0 R1 A0 A1), so
// that one multiply-add applies two taps' weights.
inline __m128i two_pixels(const std::uint8_t* p) {
  // Reads exactly 8 bytes, so a window that ends on the row's last pixel is not read past.
  __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 4)), _mm_setzero_si128());
}

// Taps in pairs: `pairs` holds each output pixel's weights two by two.
void across_sse2(const std::uint8_t* src, const Scaler::Filter& f, const std::int32_t* pairs, std::uint32_t dw,
                 std::int16_t* out) {
  // An odd last tap would be lost in this halving. scale() comes here only when the pair table was
  // filled, which happens for even counts alone.
  const std::uint32_t half = f.taps / 2;
  const __m128i round = _mm_set1_epi32(kAcrossRound);
  for (std::uint32_t x = 0; x < dw; ++x) {
    const std::uint8_t* s = src + std::size_t{f.start[x]} * 4;
    const std::int32_t* w = pairs + std::size_t{x} * half;
    __m128i acc = _mm_setzero_si128();
    for (std::uint32_t k = 0; k < half; ++k) acc = _mm_add_epi32(acc, _mm_madd_epi16(two_pixels(s + k * 8), _mm_set1_epi32(w[k])));
    acc = _mm_srai_epi32(_mm_add_epi32(acc, round), kAcrossShift);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x * 4), _mm_packs_epi32(acc, acc));
  }
}

void down_sse2(const std::int16_t* const* rows, const std::int16_t* w, const std::int32_t* pairs, std::uint32_t taps,
               std::size_t n, std::size_t from, std::uint8_t* out) {
  const __m128i round = _mm_set1_epi32(kDownRound);
  std::size_t i = from;
  // Eight values are two pixels and a row holds dw · 4 values, so at most one pixel is left for
  // the scalar loop.
  for (; i + 8 <= n; i += 8) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    for (std::uint32_t k = 0; k < taps; k += 2) {
      const bool two = k + 1 < taps;
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      // With an odd tap count there is no row k + 1 to read; zeros take its place and meet the
      // zero weight of the last pair.
      __m128i b = two ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i)) : _mm_setzero_si128();
      __m128i c = _mm_set1_epi32(pairs[k / 2]);
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), c));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), c));
    }
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), kDownShift);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), kDownShift);
    // The two saturating packs do the scalar kernel's clamp: after the shift the value passes the
    // first unchanged, and the second limits it to 0..255.
    __m128i v = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
  }
  down_scalar(rows, w, taps, n, i, out);
}

// Two output pixels at a time, one in each half of the register: `pairs` holds each output
// pixel's weight pair repeated four times, for pixels x and x + 1 side by side.
__attribute__((target("avx2"))) void across_avx2(const std::uint8_t* src, const Scaler::Filter& f,
                                                 const std::int32_t* pairs, std::uint32_t dw, std::int16_t* out) {
  const std::uint32_t half = f.taps / 2;
  const __m256i round = _mm256_set1_epi32(kAcrossRound);
  // Both pixels of each pair channel by channel: B0 B1 G0 G1 R0 R1 A0 A1.
  const __m128i interleave = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  std::uint32_t x = 0;
  for (; x + 2 <= dw; x += 2) {
    const std::uint8_t* s0 = src + std::size_t{f.start[x]} * 4;
    const std::uint8_t* s1 = src + std::size_t{f.start[x + 1]} * 4;
    // x is even here and two pixels take half · 8 entries, so this lands on their block: with 4
    // taps, half is 2 and pixels 2 and 3 start at entry 16.
    const std::int32_t* w = pairs + std::size_t{x} * half * 4;
    __m256i acc = _mm256_setzero_si256();
    for (std::uint32_t k = 0; k < half; ++k) {
      __m128i both = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s0 + k * 8)),
                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s1 + k * 8)));
      __m256i px = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(both, interleave));
      __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k * 8));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(px, c));
    }
    acc = _mm256_srai_epi32(_mm256_add_epi32(acc, round), kAcrossShift);
    // The pack works within each 128-bit half and leaves pixel x twice, then pixel x + 1 twice;
    // the permute brings one copy of each into the low half, which is stored.
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(acc, acc), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), _mm256_castsi256_si128(packed));
  }
  // An odd dw leaves one pixel, which has no block in the wide table; the scalar kernel reads its
  // weights from the filter itself.
  across_scalar(src, f, x, dw, out);
}

__attribute__((target("avx2"))) void down_avx2(const std::int16_t* const* rows, const std::int16_t* w,
                                               const std::int32_t* pairs, std::uint32_t taps, std::size_t n,
                                               std::uint8_t* out) {
  const __m256i round = _mm256_set1_epi32(kDownRound);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    for (std::uint32_t k = 0; k < taps; k += 2) {
      const bool two = k + 1 < taps;
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
      __m256i b = two ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1] + i)) : _mm256_setzero_si256();
      __m256i c = _mm256_set1_epi32(pairs[k / 2]);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), c));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), c));
    }
    lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), kDownShift);
    hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), kDownShift);
    // Per half: the unpacks split it, the packs put it back in order.
    __m256i v = _mm256_packs_epi32(lo, hi);
    v = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(v));
  }
  // Up to 12 values remain: the SSE2 kernel takes eight if they are there, and its scalar tail the
  // last four.
  down_sse2(rows, w, pairs, taps, n, i, out);
}
#endif

}  // namespace scaling
}  // namespace

bool scaler_kernel_supported(ScalerKernel k) {
  switch (k) {
    case ScalerKernel::Scalar:
      return true;
#if TESSARY_SCALER_X86
    case ScalerKernel::Sse2:
      // SSE2 is part of the x86-64 baseline, so the processor need not be asked.
      return true;
    case ScalerKernel::Avx2:
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

ScalerKernel best_scaler_kernel() {
  // Tried from the widest down; the static keeps the answer, so the processor is asked on the
  // first call only.
  static const ScalerKernel best = scaler_kernel_supported(ScalerKernel::Avx2)   ? ScalerKernel::Avx2
                                   : scaler_kernel_supported(ScalerKernel::Sse2) ? ScalerKernel::Sse2
                                                                                 : ScalerKernel::Scalar;
  return best;
}

// An unsupported kernel becomes Scalar without an error, so scale() can trust kernel_; callers
// learn the outcome from kernel().
Scaler::Scaler(ScalerKernel kernel) : kernel_(scaler_kernel_supported(kernel) ? kernel : ScalerKernel::Scalar) {}

Scaler::Filter Scaler::make_filter(std::uint32_t src, std::uint32_t dst, bool even) {
  Filter f;
  const double ratio = static_cast<double>(src) / dst;
  // Shrinking widens the cubic so that it covers the pixels being merged: 1920 to 1280 has ratio
  // 1.5, support 3 and 6 taps. Enlarging stays at stretch 1, hence 4 taps.
  const double stretch = std::max(ratio, 1.0);
  const double support = 2 * stretch;
  // Source positions strictly inside the support: never more than ⌈2 · support⌉.
  const auto reach = static_cast<std::uint32_t>(std::ceil(2 * support - 1e-9));
  std::uint32_t taps = std::min(reach, src);
  // 1281 to 853 needs 7 taps and gets 8; a slot that no position uses keeps weight 0, so the
  // result doesn't change. When taps equals src there is no pixel left to add, and the count may
  // stay odd.
  if (even && taps % 2 && taps < src) ++taps;
  f.taps = taps;
  f.start.resize(dst);
  f.weights.resize(std::size_t{dst} * taps);
  std::vector<double> w(taps);
  for (std::uint32_t j = 0; j < dst; ++j) {
    const double centre = (j + 0.5) * ratio - 0.5;
    // At ratio 1.5, output 0 has its centre at 0.25, so `first` is −2 and the six positions run to
    // 3; those at −2 and −1 add their weights to slot 0.
    const auto first = static_cast<std::int64_t>(std::floor(centre - support)) + 1;
    const std::int64_t last_src = std::int64_t{src} - 1;
    // Positions past an edge count as the edge pixel; the window holds every position used.
    const auto start = std::min(std::clamp<std::int64_t>(first, 0, last_src), std::int64_t{src} - taps);
    std::fill(w.begin(), w.end(), 0.0);
    double sum = 0;
    for (std::int64_t i = first; i < first + std::int64_t{reach}; ++i) {
      const double v = scaling::catmull_rom((static_cast<double>(i) - centre) / stretch);
      w[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last_src) - start)] += v;
      sum += v;
    }
    // Fixed point summing exactly to one: the rounding's remainder goes to the largest weight.
    std::int16_t* out = f.weights.data() + std::size_t{j} * taps;
    int total = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < taps; ++k) {
      // Dividing by `sum` matters most when shrinking, where the samples add up to roughly
      // `stretch` instead of 1.
      out[k] = static_cast<std::int16_t>(std::lround(w[k] / sum * scaling::kWeightOne));
      total += out[k];
      if (w[k] > w[largest]) largest = k;
    }
    out[largest] = static_cast<std::int16_t>(out[largest] + scaling::kWeightOne - total);
    f.start[j] = static_cast<std::uint32_t>(start);
  }
  return f;
}

Status Scaler::scale(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh, std::span<std::uint8_t> dst,
                     std::uint32_t dw, std::uint32_t dh, std::uint32_t first_row, std::uint32_t rows) {
  if (sw == 0 || sh == 0 || src.size() < std::size_t{sw} * sh * 4) {
    return failf("invalid source image: {} bytes for {}x{}", src.size(), sw, sh);
  }
  // Testing first_row > dh first keeps dh - first_row from wrapping, and the subtraction avoids a
  // first_row + rows that could overflow 32 bits.
  if (dw == 0 || dh == 0 || dst.size() < std::size_t{dw} * dh * 4 || first_row > dh || rows > dh - first_row) {
    return failf("invalid target image: {} bytes for {}x{}, rows {}..{}", dst.size(), dw, dh, first_row,
                 std::uint64_t{first_row} + rows);
  }
  if (rows == 0) return {};
  const bool vector = kernel_ != ScalerKernel::Scalar;
  // The kernel is fixed at construction, so the tables depend on these four sizes alone; further
  // bands or pictures of the same sizes reuse them.
  if (sw != sw_ || sh != sh_ || dw != dw_ || dh != dh_) {
    across_ = make_filter(sw, dw, vector);
    down_ = make_filter(sh, dh, false);
    across_pairs_.clear();
    // An even count keeps each pair within one output pixel. From 33 wide to 4 all 33 pixels are
    // taps, so the table stays empty and the across pass runs scalar.
    if (across_.taps % 2 == 0) {
      for (std::size_t k = 0; k < across_.weights.size(); k += 2)
        across_pairs_.push_back(scaling::pair(across_.weights[k], across_.weights[k + 1]));
    }
    // Two output pixels' pairs side by side, each four times over.
    across_wide_.clear();
    const std::size_t half = across_.taps / 2;
    for (std::size_t x = 0; !across_pairs_.empty() && x + 1 < dw; x += 2) {
      for (std::size_t k = 0; k < half; ++k) {
        across_wide_.insert(across_wide_.end(), 4, across_pairs_[x * half + k]);
        across_wide_.insert(across_wide_.end(), 4, across_pairs_[(x + 1) * half + k]);
      }
    }
    // Down: an odd last tap pairs with a zero weight.
    down_pairs_.clear();
    for (std::uint32_t y = 0; y < dh; ++y) {
      const std::int16_t* w = down_.weights.data() + std::size_t{y} * down_.taps;
      for (std::uint32_t k = 0; k < down_.taps; k += 2)
        down_pairs_.push_back(scaling::pair(w[k], k + 1 < down_.taps ? w[k + 1] : std::int16_t{0}));
    }
    ring_.assign(std::size_t{down_.taps} * dw * 4, 0);
    sw_ = sw, sh_ = sh, dw_ = dw, dh_ = dh;
  }
  // A new picture each call: nothing filtered before counts.
  ring_rows_.assign(down_.taps, -1);
  const std::size_t row_values = std::size_t{dw} * 4;
  // `half` rounds up to count the padded pair of an odd tap count; it must match the entries per
  // row pushed into down_pairs_.
  const std::uint32_t taps = down_.taps, half = (taps + 1) / 2;
  // Ring slots wrap around, so the rows are listed here in window order, which makes taken[k] meet
  // weight k.
  std::vector<const std::int16_t*> taken(taps);
  for (std::uint32_t y = first_row; y < first_row + rows; ++y) {
    const std::uint32_t s = down_.start[y];
    for (std::uint32_t k = 0; k < taps; ++k) {
      // Output rows go down, so the window only moves down: a slot is reused once its row is behind.
      const std::uint32_t row = s + k, slot = row % taps;
      std::int16_t* into = ring_.data() + slot * row_values;
      if (ring_rows_[slot] != row) {
        const std::uint8_t* line = src.data() + std::size_t{row} * sw * 4;
#if TESSARY_SCALER_X86
        if (kernel_ == ScalerKernel::Avx2 && !across_pairs_.empty()) {
          scaling::across_avx2(line, across_, across_wide_.data(), dw, into);
        } else if (kernel_ == ScalerKernel::Sse2 && !across_pairs_.empty()) {
          scaling::across_sse2(line, across_, across_pairs_.data(), dw, into);
        } else
#endif
        {
          scaling::across_scalar(line, across_, 0, dw, into);
        }
        ring_rows_[slot] = row;
      }
      taken[k] = into;
    }
    // y counts from the top of the whole picture, not of the band, for weights and target alike,
    // so separate bands write separate rows.
    const std::int16_t* w = down_.weights.data() + std::size_t{y} * taps;
    std::uint8_t* out = dst.data() + std::size_t{y} * row_values;
#if TESSARY_SCALER_X86
    if (kernel_ == ScalerKernel::Avx2) {
      scaling::down_avx2(taken.data(), w, down_pairs_.data() + std::size_t{y} * half, taps, row_values, out);
      continue;
    }
    if (kernel_ == ScalerKernel::Sse2) {
      scaling::down_sse2(taken.data(), w, down_pairs_.data() + std::size_t{y} * half, taps, row_values, 0, out);
      continue;
    }
#endif
    scaling::down_scalar(taken.data(), w, taps, row_values, 0, out);
  }
  return {};
}

}  // namespace tessary::app::host
