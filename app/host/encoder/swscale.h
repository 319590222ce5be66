#pragma once
// Convolution scaling of BGRA pictures or I420 planes (bicubic with B = 0, C = 0.5:
// Catmull-Rom), one scaling context per scaler. A scaler fills any band of output rows from the whole source, so bands
// scaled on different threads join without seams and match a single-band scale byte for byte.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

struct SwsContext;
struct AVFrame;

namespace tessary::app::host {

using I420View = std::array<std::span<const std::uint8_t>, 3>;  // Y, U, V, rows packed
using I420Planes = std::array<std::span<std::uint8_t>, 3>;

class Scaler {
 public:
  Scaler() = default;
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;
  ~Scaler();

  // Writes output rows [first_row, first_row + rows) of the dw × dh scale of the sw × sh
  // source into `dst`, which holds the whole dw × dh picture (rows packed). "scaling failed"
  // with the library's reason on failure.
  Status scale(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh, std::span<std::uint8_t> dst,
               std::uint32_t dw, std::uint32_t dh, std::uint32_t first_row, std::uint32_t rows);
  // The same for I420 planes (U and V ⌈w/2⌉ × ⌈h/2⌉): luma rows [first_row, first_row + rows)
  // and their chroma rows, so first_row is even, and rows too unless the band ends at dh.
  Status scale_i420(const I420View& src, std::uint32_t sw, std::uint32_t sh, const I420Planes& dst, std::uint32_t dw,
                    std::uint32_t dh, std::uint32_t first_row, std::uint32_t rows);

  struct Plane {
    std::uint8_t* data;
    std::size_t size;
    std::size_t stride;
  };

 private:
  static bool luma_offset_halved();
  Status run(int format, std::uint32_t sw, std::uint32_t sh, std::span<const Plane> in, std::uint32_t dw,
             std::uint32_t dh, std::span<const Plane> out, std::uint32_t first_row, std::uint32_t rows);

  SwsContext* ctx_ = nullptr;
  std::array<std::uint32_t, 5> key_{};  // the pixel format, source and output size the context was made for
  AVFrame* src_ = nullptr;
  AVFrame* dst_ = nullptr;
  std::vector<std::uint8_t> padded_;  // I420 output rows at a padded stride
};

}  // namespace tessary::app::host
