#pragma once
// The video encoder interface, what the pipeline keeps for its encoder, and the debug forms
// of the quality settings that log lines carry.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/host/capture/frame.h"
#include "base/error.h"
#include "proto/host_records.h"
#include "proto/quality.h"

namespace tessary::app::host {

class Scaler;

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // Annex B NAL units as the encoder wrote them
  bool keyframe = false;
};

// Error, nothing (the encoder produced no access unit for this picture), or an access unit.
using EncodeResult = Result<std::optional<EncodedFrame>>;

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual const proto::EncoderInfo& info() const = 0;
  // A value equal to the last one applied does nothing.
  virtual void set_bitrate(std::uint32_t kbps) = 0;
  // BGRA pixels, rows packed, exactly info().width × info().height.
  virtual EncodeResult encode(std::span<const std::uint8_t> bgra, bool keyframe) = 0;
  virtual bool takes_textures() const = 0;
  virtual EncodeResult encode_texture(const CapturedFrame& frame, bool keyframe) = 0;
  // The rows in which the pixels of the next `encode` differ from those of the last one. An
  // encoder that keeps its converted picture converts only these; one that doesn't ignores it.
  // It holds for one `encode`: after it every row counts as changed again.
  virtual void next_changes(const ChangedRows& rows) { (void)rows; }
  // An encoder of I420 planes of its own size may let the caller write them (the preparation
  // scales the source's planes into them): the planes, kept from the picture before, or nothing
  // when it only takes BGRA. `encode_input_planes` then encodes them as they are.
  virtual std::optional<std::array<std::span<std::uint8_t>, 3>> input_planes() { return std::nullopt; }
  virtual EncodeResult encode_input_planes(bool keyframe) {
    (void)keyframe;
    return fail("this encoder only takes BGRA pictures");
  }
};

// The priority as the host uses it: an unknown one counts as Latency.
inline proto::VideoPriority normalized_priority(proto::VideoPriority p) {
  return p.known() ? p : proto::VideoPriority(proto::VideoPriority::Latency);
}

struct ActiveEncoder {
  std::optional<std::uint64_t> device;  // the GpuDevice id of the pictures it was made for
  std::vector<std::unique_ptr<Scaler>> scalers;
  std::vector<std::uint8_t> buffer;  // cropped or scaled pictures
  bool buffer_ready = false;         // `buffer` holds the last picture prepared
  std::vector<std::uint8_t> source_planes;  // the source picture in I420, for an encoder's input planes
  bool planes_ready = false;                // those and the encoder's planes hold the last picture
  proto::VideoPriority priority;     // normalised
  proto::Codec codec;
  std::unique_ptr<VideoEncoder> encoder;
  std::uint32_t src_width = 0;
  std::uint32_t src_height = 0;
  std::uint16_t max_short = 0;
  bool gpu = false;
  std::uint8_t fps = 0;

  ActiveEncoder();
  ActiveEncoder(ActiveEncoder&&) noexcept;
  ActiveEncoder& operator=(ActiveEncoder&&) noexcept;
  ~ActiveEncoder();
};

// "QualitySettings { fps: 30, bitrate_kbps: 4000, max_short: 1080, adaptive: true, codec:
// H264, priority: Latency }"
std::string debug_string(const proto::QualitySettings& q);

}  // namespace tessary::app::host
