#pragma once
// Which encoder the pipeline uses: whether its current one still fits the picture and the
// settings, the output size, whether pictures go as textures, and the creation (hardware for
// the requested codec, then H.264 in hardware, then the software encoder).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/host/capture/frame.h"
#include "app/host/encoder/encoder.h"
#include "proto/quality.h"

namespace tessary::app::host {

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const OutputSize&, const OutputSize&) = default;
};

// The picture scaled to `max_short` on its short side (when above it), fitted into 3840×2160
// (or 2160×3840 when portrait), rounded to even sizes of at least 64.
OutputSize output_size(std::uint32_t width, std::uint32_t height, std::uint16_t max_short);

// Whether the encoder may be kept for this picture and these settings. Bitrate and `adaptive`
// don't count: the bitrate is applied in place.
bool encoder_fits(const ActiveEncoder& active, const CapturedFrame& picture, const proto::QualitySettings& settings);

// Whether the picture must be scaled to reach the output size: not when each side only lost its
// odd last column or row.
bool needs_scaling(const CapturedFrame& picture, OutputSize out);

// Whether the picture goes to the encoder as a texture.
bool use_texture_path(const CapturedFrame& picture, const proto::QualitySettings& settings, OutputSize out,
                      unsigned gpu_failures);

// The codecs this host encodes: H.264 always, H.265 and AV1 when a hardware encoder lists them.
// Computed once per process.
const std::vector<proto::Codec>& available_codecs();

// The ways to make encoders; tests replace them. No `hardware` maker: software only.
struct EncoderMakers {
  std::function<Result<std::unique_ptr<VideoEncoder>>(proto::Codec, OutputSize, std::uint8_t, std::uint32_t,
                                                      const GpuPart*)>
      hardware;
  // The last argument: the pictures are scaled on their way to the encoder.
  std::function<Result<std::unique_ptr<VideoEncoder>>(OutputSize, std::uint8_t, std::uint32_t, bool)> software;
  std::vector<proto::Codec> codecs;  // the available codec list
  static EncoderMakers platform();
};

// A new encoder for the picture, or none (after a warning) when nothing could be made.
std::optional<ActiveEncoder> create_encoder(const CapturedFrame& picture, const proto::QualitySettings& settings,
                                            std::uint32_t kbps, unsigned hw_failures, unsigned gpu_failures,
                                            const EncoderMakers& makers);

}  // namespace tessary::app::host
