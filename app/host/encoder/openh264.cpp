/*
 * Encodes BGRA pictures, or I420 planes the caller filled, as H.264 through the OpenH264 library.
 * The library object exists from creation on but is configured only by the first picture, so a bit
 * rate set before that is merely remembered. BGRA pictures are first converted into the encoder's
 * own planes; both ways in then meet in one function that configures the library if needed and
 * encodes those planes. Two pieces of state, whether the planes still match the last converted
 * picture and which rows differ from it, decide how much is converted again.
 */
#include "app/host/encoder/openh264.h"

#include <wels/codec_api.h>

#include <limits>
#include <utility>

#include "app/host/encoder/bt709.h"
#include "base/log.h"

namespace tessary::app::host {

// The product needs 64 bits: 5,000,000 kbit/s is 5,000,000,000 bit/s, which would wrap to
// 705,032,704 in 32 bits; here it is limited to 2,147,483,520.
std::uint32_t library_bitrate(std::uint32_t kbps) {
  std::uint64_t bits = std::uint64_t{kbps} * 1000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bits, kMaxLibraryBitrate));
}

// The size isn't checked here: one the encoder refuses still creates an object, and the error
// comes from the first encode.
Result<std::unique_ptr<OpenH264Encoder>> OpenH264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                                 std::uint8_t fps, std::uint32_t kbps,
                                                                 Content content) {
  ISVCEncoder* enc = nullptr;
  if (int r = WelsCreateSVCEncoder(&enc); r != 0 || !enc) {
    return failf("can't initialize OpenH264: WelsCreateSVCEncoder returned {}", r);
  }
  // Quiet from the start: initialisation itself warns about settings we chose on purpose.
  int quiet = 0;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  return std::unique_ptr<OpenH264Encoder>(new OpenH264Encoder(enc, width, height, fps, kbps, content));
}

// Chroma sizes round up so an odd last column or row keeps its samples: 641x361 needs 321 x 181.
// `v_` takes its size from `u_`, which relies on `u_` being declared first.
OpenH264Encoder::OpenH264Encoder(ISVCEncoder* enc, std::uint32_t w, std::uint32_t h, std::uint8_t fps,
                                 std::uint32_t kbps, Content content)
    : enc_(enc), info_{proto::Codec::H264, "OpenH264", false, w, h}, fps_(fps), kbps_(kbps), created_kbps_(kbps),
      content_(content),
      y_(std::size_t{w} * h, 0), u_(((std::size_t{w} + 1) / 2) * ((std::size_t{h} + 1) / 2), 128),
      v_(u_.size(), 128), created_(std::chrono::steady_clock::now()) {}

OpenH264Encoder::~OpenH264Encoder() {
  if (initialized_) enc_->Uninitialize();
  WelsDestroySVCEncoder(enc_);
}

// Before initialisation the new rate is only stored and not counted as a change; afterwards target
// and maximum move together, as they were set at the start.
void OpenH264Encoder::set_bitrate(std::uint32_t kbps) {
  if (kbps == kbps_) return;
  kbps_ = kbps;
  if (!initialized_) return;  // initialisation takes the newest rate
  SBitrateInfo rate{SPATIAL_LAYER_ALL, static_cast<int>(library_bitrate(kbps))};
  enc_->SetOption(ENCODER_OPTION_BITRATE, &rate);
  enc_->SetOption(ENCODER_OPTION_MAX_BITRATE, &rate);
  ++bitrate_changes_;
}

std::optional<std::int64_t> OpenH264Encoder::library_target_bitrate() const {
  if (!initialized_) return std::nullopt;
  SBitrateInfo rate{SPATIAL_LAYER_0, 0};
  if (enc_->GetOption(ENCODER_OPTION_BITRATE, &rate) != 0) return std::nullopt;
  return rate.iBitrate;
}

std::optional<int> OpenH264Encoder::library_usage_type() const {
  if (!initialized_) return std::nullopt;
  SEncParamExt p{};
  if (enc_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p) != 0) return std::nullopt;
  return static_cast<int>(p.iUsageType);
}

Status OpenH264Encoder::initialize() {
  const std::uint32_t w = info_.width, h = info_.height;
  // The library takes sizes beyond what decoders of the stream's level handle; refuse them here.
  bool fits = w >= h ? (w <= 3840 && h <= 2160) : (w <= 2160 && h <= 3840);
  // The limits turn with the picture: 2160x3840 passes, while 4096x2160 and 3840x3840 are refused.
  if (!fits) return fail("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");

  SEncParamExt p{};
  if (int r = enc_->GetDefaultParams(&p); r != 0) return failf("GetDefaultParams returned {}", r);
  const int bits = static_cast<int>(library_bitrate(kbps_));
  p.iUsageType = content_ == Content::Scaled ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(w);
  p.iPicHeight = static_cast<int>(h);
  p.iTargetBitrate = bits;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps_);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = static_cast<int>(w);
  l.iVideoHeight = static_cast<int>(h);
  l.fFrameRate = static_cast<float>(fps_);
  l.iSpatialBitrate = bits;
  l.iMaxSpatialBitrate = bits;
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = 1;
  // Tells decoders how the planes were made from RGB. It has to agree with the conversion in
  // bt709.h, or colours and contrast shift on display.
  l.bVideoSignalTypePresent = true;
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = CP_BT709;
  l.uiTransferCharacteristics = TRC_BT709;
  l.uiColorMatrix = CM_BT709;
  p.iComplexityMode = LOW_COMPLEXITY;
  // No periodic intra pictures: a caller that needs one asks with `keyframe`.
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMaxQp = 42;
  // The floor on the quantiser follows the rate given at creation, not later changes: 4000 kbit/s
  // gives 18, 6000 gives 14, 15000 gives 10. A lower floor lets the library spend more bits on
  // fine detail.
  p.iMinQp = created_kbps_ < 6000 ? 18 : created_kbps_ < 15000 ? 14 : 10;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;
  // The field names the disabling, so 0 leaves the deblocking filter on.
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = true;
  if (int r = enc_->InitializeExt(&p); r != 0) return failf("InitializeExt returned {}", r);
  // Set before the options below, so that the destructor uninitialises the library even when one
  // of them fails.
  initialized_ = true;
  int trace = 0;
  int format = videoFormatI420;
  if (int r = enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); r != 0) return failf("SetOption trace level returned {}", r);
  if (int r = enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); r != 0) return failf("SetOption data format returned {}", r);
  return {};
}

EncodeResult OpenH264Encoder::encode(std::span<const std::uint8_t> bgra, bool keyframe) {
  const std::uint32_t w = info_.width, h = info_.height;
  // The named rows count only if the planes hold the picture they are relative to; otherwise
  // everything is converted. They serve one picture and are then reset.
  const ChangedRows rows = planes_ready_ ? std::exchange(next_, ChangedRows::all()) : ChangedRows::all();
  next_ = ChangedRows::all();
  // Cleared until the conversion succeeds: after a failure the planes may be half written, and the
  // next picture must be converted whole.
  planes_ready_ = false;
  if (auto s = bgra_to_i420(bgra, w, h, y_, u_, v_, rows); !s) return fail(std::move(s.error()).context("color conversion failed"));
  planes_ready_ = true;
  return encode_planes(keyframe);
}

EncodeResult OpenH264Encoder::encode_input_planes(bool keyframe) {
  // The planes now hold what the caller wrote: a later BGRA picture is converted whole.
  planes_ready_ = false;
  next_ = ChangedRows::all();
  return encode_planes(keyframe);
}

EncodeResult OpenH264Encoder::encode_planes(bool keyframe) {
  const std::uint32_t w = info_.width, h = info_.height;
  // Asked before a first initialisation it does nothing, and the first picture after one is
  // an IDR picture anyway.
  if (keyframe) enc_->ForceIntraFrame(true);
  if (!initialized_) {
    if (auto s = initialize(); !s) return fail(std::move(s.error()).context("encoding failed"));
    TLOG_CONNECT_STEP("host_encoder_initialized");
  }
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = static_cast<int>(w);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>((w + 1) / 2);
  pic.pData[0] = y_.data();
  pic.pData[1] = u_.data();
  pic.pData[2] = v_.data();
  pic.iPicWidth = static_cast<int>(w);
  pic.iPicHeight = static_cast<int>(h);
  // Milliseconds since creation, from a clock that never runs backwards.
  pic.uiTimeStamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created_).count();
  SFrameBSInfo out{};
  if (int r = enc_->EncodeFrame(&pic, &out); r != 0) return failf("encoding failed: EncodeFrame returned {}", r);
  // A picture the library produced no data for is not an error: callers get a successful result
  // holding no frame.
  if (out.eFrameType == videoFrameTypeInvalid || out.eFrameType == videoFrameTypeSkip) return std::nullopt;
  EncodedFrame frame;
  frame.keyframe = out.eFrameType == videoFrameTypeIDR || out.eFrameType == videoFrameTypeI;
  frame.data.reserve(65536);
  for (int i = 0; i < out.iLayerNum && i < 128; ++i) {
    const SLayerBSInfo& layer = out.sLayerInfo[i];
    std::size_t len = 0;
    // A layer's NAL units lie back to back in its buffer, so the sum of their lengths is the
    // layer's size. The bytes are copied because the buffer belongs to the library.
    for (int n = 0; n < layer.iNalCount; ++n) len += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    frame.data.insert(frame.data.end(), layer.pBsBuf, layer.pBsBuf + len);
  }
  if (frame.data.empty()) return std::nullopt;
  return frame;
}

}  // namespace tessary::app::host
