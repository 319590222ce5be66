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

// The output rows that source rows `changed` reach when scaling source height `src_h` to
// `out_h` rows, with the filter's reach on both sides.
ChangedRows scaled_rows(const ChangedRows& changed, std::uint32_t src_h, std::uint32_t out_h);

// `changed`: the picture's rows that differ from the last picture prepared for this encoder.
// What the encoder was given before is kept (the cropped or scaled buffer, its converted
// planes), and only what those rows reach is done again.
EncodeResult prepare_frame(ActiveEncoder& active, CapturedFrame& picture, bool keyframe,
                           const ChangedRows& changed = ChangedRows::all());

}  // namespace tessary::app::host
