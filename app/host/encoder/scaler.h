#pragma once
// Convolution scaling of BGRA pictures with the Catmull-Rom cubic (support 2, widened by the
// ratio when shrinking), four channels treated alike. Separable: each source row a band needs
// is filtered across once, then each output row down from those. Pixel centres line up
// ((x + 0.5) · ratio − 0.5) and edges repeat their last pixel.
//
// Fixed point: 14-bit weights summing exactly to 1, rows filtered across kept as 16-bit values
// with 6 fractional bits. The scalar, SSE2 and AVX2 kernels do the same integer arithmetic, so
// they give the same bytes, and an output row depends only on the source, never on the band it
// was scaled in: bands scaled on different threads join without seams.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tessary::app::host {

enum class ScalerKernel { Scalar, Sse2, Avx2 };

// Whether this processor runs the kernel; the best one it runs.
bool scaler_kernel_supported(ScalerKernel k);
ScalerKernel best_scaler_kernel();

class Scaler {
 public:
  explicit Scaler(ScalerKernel kernel = best_scaler_kernel());
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  ScalerKernel kernel() const { return kernel_; }

  // Writes output rows [first_row, first_row + rows) of the dw × dh scale of the sw × sh
  // source into `dst`, which holds the whole dw × dh picture (rows packed).
  Status scale(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh, std::span<std::uint8_t> dst,
               std::uint32_t dw, std::uint32_t dh, std::uint32_t first_row, std::uint32_t rows);

  // One axis: for each output position the first source position and `taps` weights.
  struct Filter {
    std::uint32_t taps = 0;
    std::vector<std::uint32_t> start;
    std::vector<std::int16_t> weights;  // taps per output position
  };
  // `even`: taps rounded up to an even count (for pairwise kernels) when the source allows.
  static Filter make_filter(std::uint32_t src, std::uint32_t dst, bool even);

 private:
  ScalerKernel kernel_;
  std::uint32_t sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0;
  Filter across_, down_;
  std::vector<std::int32_t> across_pairs_;  // the weights two by two, for the vector kernels
  std::vector<std::int32_t> across_wide_;  // two output pixels' pairs at a time, for AVX2
  std::vector<std::int32_t> down_pairs_;
  std::vector<std::int16_t> ring_;          // down_.taps rows filtered across, dw × 4 values each
  std::vector<std::int64_t> ring_rows_;     // the source row each ring slot holds
};

}  // namespace tessary::app::host
