#pragma once
// The software H.264 encoder: low-latency screen content, Constrained Baseline, BT.709 limited
// range signalled in the stream, IDR only when asked for.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/host/encoder/encoder.h"

class ISVCEncoder;

namespace tessary::app::host {

// The largest bit rate the library keeps exactly. It passes rates through a float: 2^31 - 1
// rounds up to 2^31 and reads back as -2^31, while 2^31 - 128 survives unchanged.
inline constexpr std::uint32_t kMaxLibraryBitrate = 2'147'483'520;
// kbit/s × 1000, saturating, then limited to what the library keeps.
std::uint32_t library_bitrate(std::uint32_t kbps);

class OpenH264Encoder final : public VideoEncoder {
 public:
  // What the pictures are. The library's screen-content tools find exact copies and whole-pixel
  // scrolls; a picture scaled on its way here has neither (a scrolled line moves by a fraction of
  // a pixel), and those tools then cost two to four times the encoding of the motion search made
  // for camera pictures, at about the same size and quality. Scaled pictures take that search.
  enum class Content { Screen, Scaled };

  static Result<std::unique_ptr<OpenH264Encoder>> create(std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                                                         std::uint32_t kbps, Content content = Content::Screen);
  ~OpenH264Encoder() override;

  const proto::EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t kbps) override;
  EncodeResult encode(std::span<const std::uint8_t> bgra, bool keyframe) override;
  bool takes_textures() const override { return false; }
  void next_changes(const ChangedRows& rows) override { next_ = rows; }
  std::optional<std::array<std::span<std::uint8_t>, 3>> input_planes() override {
    return std::array<std::span<std::uint8_t>, 3>{y_, u_, v_};
  }
  EncodeResult encode_input_planes(bool keyframe) override;
  EncodeResult encode_texture(const CapturedFrame&, bool) override {
    return fail("this encoder only takes frames in memory");
  }

  // How many times the library's rate was changed (a repeated value changes nothing).
  int bitrate_changes() const { return bitrate_changes_; }
  // The target rate the library reports, once initialised.
  std::optional<std::int64_t> library_target_bitrate() const;
  // The usage type the library was initialised with, once it is.
  std::optional<int> library_usage_type() const;
  // The picture last converted: Y, U and V.
  std::array<std::span<const std::uint8_t>, 3> planes() const { return {y_, u_, v_}; }

 private:
  OpenH264Encoder(ISVCEncoder* enc, std::uint32_t w, std::uint32_t h, std::uint8_t fps, std::uint32_t kbps,
                  Content content);
  Status initialize();
  EncodeResult encode_planes(bool keyframe);

  ISVCEncoder* enc_;
  proto::EncoderInfo info_;
  std::uint8_t fps_;
  std::uint32_t kbps_;
  std::uint32_t created_kbps_;
  Content content_;
  std::vector<std::uint8_t> y_, u_, v_;
  bool initialized_ = false;
  bool planes_ready_ = false;  // the planes hold the last picture converted
  ChangedRows next_ = ChangedRows::all();
  std::chrono::steady_clock::time_point created_;
  int bitrate_changes_ = 0;
};

}  // namespace tessary::app::host
