#pragma once
// Convolution scaling of BGRA pictures (bicubic with B = 0, C = 0.5: Catmull-Rom), one scaling
// context per scaler. A scaler fills any band of output rows from the whole source, so bands
// scaled on different threads join without seams and match a single-band scale byte for byte.

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

struct SwsContext;
struct AVFrame;

namespace tessary::app::host {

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

 private:
  SwsContext* ctx_ = nullptr;
  std::array<std::uint32_t, 4> sizes_{};  // source and output size the context was made for
  AVFrame* src_ = nullptr;
  AVFrame* dst_ = nullptr;
};

}  // namespace tessary::app::host
