#pragma once
// An encoder double for tests: records what it is given and answers from a function.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "app/host/encoder/encoder.h"

namespace tessary::app::host::testing {

// Written on the pipeline's encoder thread while a test reads it: every member only under `mutex`.
struct EncoderLog {
  std::mutex mutex;
  int created = 0;
  std::vector<bool> keyframes;                 // per encode call
  std::vector<const std::uint8_t*> pixel_ptrs;  // where the pixels came from
  std::vector<std::uint32_t> bitrates;          // per set_bitrate that changed the rate
  std::vector<std::uint8_t> last_pixels;
  std::vector<ChangedRows> changes;             // per encode call, as announced before it
};

class ScriptedEncoder final : public VideoEncoder {
 public:
  using Answer = std::function<EncodeResult(bool keyframe, int call)>;
  ScriptedEncoder(proto::EncoderInfo info, std::shared_ptr<EncoderLog> log, Answer answer, bool textures = false)
      : info_(std::move(info)), log_(std::move(log)), answer_(std::move(answer)), textures_(textures) {}

  const proto::EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t kbps) override {
    if (kbps == kbps_) return;
    kbps_ = kbps;
    std::lock_guard lock(log_->mutex);
    log_->bitrates.push_back(kbps);
  }
  EncodeResult encode(std::span<const std::uint8_t> bgra, bool keyframe) override {
    if (bgra.size() != std::size_t{info_.width} * info_.height * 4) return fail("wrong picture size");
    {
      std::lock_guard lock(log_->mutex);
      log_->keyframes.push_back(keyframe);
      log_->pixel_ptrs.push_back(bgra.data());
      log_->last_pixels.assign(bgra.begin(), bgra.end());
      log_->changes.push_back(std::exchange(next_, ChangedRows::all()));
    }
    return answer_(keyframe, calls_++);
  }
  void next_changes(const ChangedRows& rows) override { next_ = rows; }
  bool takes_textures() const override { return textures_; }
  EncodeResult encode_texture(const CapturedFrame&, bool keyframe) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->keyframes.push_back(keyframe);
    }
    return answer_(keyframe, calls_++);
  }

 private:
  proto::EncoderInfo info_;
  std::shared_ptr<EncoderLog> log_;
  Answer answer_;
  bool textures_;
  std::uint32_t kbps_ = 0;
  int calls_ = 0;
  ChangedRows next_ = ChangedRows::all();
};

// An access unit of `n` bytes.
inline EncodeResult unit(std::size_t n, bool keyframe) { return EncodedFrame{std::vector<std::uint8_t>(n, 0x42), keyframe}; }

}  // namespace tessary::app::host::testing
