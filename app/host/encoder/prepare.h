#pragma once
// Handing a captured picture to the encoder: as a texture to encoders that take them, else as
// pixels (read back once per picture, however many pipelines encode it), cropped or scaled to
// the encoder's size. Large pictures are scaled in horizontal bands on several threads.

#include <cstdint>

#include "app/host/capture/frame.h"
#include "app/host/encoder/encoder.h"

namespace tessary::app::host {

struct ScalingPlan {
  std::uint32_t parts = 1;   // bands
  std::uint32_t rows = 0;    // output rows per band (the last may have fewer)
  std::size_t chunk = 0;     // bytes per band
  double ratio = 1.0;        // source rows per output row
};

// Bands of at least 128 output rows, one per scaler at most.
ScalingPlan scaling_plan(std::uint32_t out_w, std::uint32_t out_h, std::uint32_t src_h, std::size_t scalers);

// Scalers for n logical processors: 1 up to 3, then n / 2, at most 4.
unsigned scaling_thread_count_for(unsigned processors);
// For this machine, computed once.
unsigned scaling_thread_count();

EncodeResult prepare_frame(ActiveEncoder& active, CapturedFrame& picture, bool keyframe);

}  // namespace tessary::app::host
