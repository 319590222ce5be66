/*
 * Decides how a captured picture is encoded: at what size, whether its texture goes to the
 * encoder, and by which encoder. create_encoder() settles size and path, tries hardware through
 * the makers it is given, falls back to software, and returns the encoder together with the inputs
 * it was chosen for. encoder_fits() compares those inputs with a later picture and settings. The
 * failure counts come from the caller.
 */
#include "app/host/encoder/selection.h"

#include <algorithm>
#include <cmath>

#include "app/host/encoder/hardware.h"
#include "app/host/encoder/openh264.h"
#include "app/host/encoder/prepare.h"
#include "app/host/encoder/swscale.h"
#include "base/log.h"

namespace tessary::app::host {
namespace {

constexpr const char* kSelectionLog = "tessary_lib::host::encoder";

std::uint32_t even_side(double v) {
  double r = std::round(v);
  r = std::clamp(r, 0.0, 4294967295.0);
  // Clearing the lowest bit rounds odd sides down: 853.3 becomes 853, then 852. The smallest side
  // returned is 64.
  auto s = static_cast<std::uint32_t>(r) & ~1u;
  return s < 65 ? 64 : s;
}

}  // namespace

OutputSize output_size(std::uint32_t width, std::uint32_t height, std::uint16_t max_short) {
  double w = width, h = height;
  double shorter = std::min(w, h);
  // A max_short of 0 sets no limit. 2560x1440 with 1080 shrinks by 0.75 to 1920x1080.
  if (max_short > 0 && shorter > max_short) {
    double f = max_short / shorter;
    w *= f;
    h *= f;
  }
  // The 3840x2160 box turns with a portrait picture. 5120x1440 gets factor 0.75 and becomes
  // 3840x1080; the cap at 1 below keeps small pictures from growing to the box.
  double fit = w >= h ? std::min(3840.0 / w, 2160.0 / h) : std::min(2160.0 / w, 3840.0 / h);
  fit = std::min(fit, 1.0);
  return {even_side(w * fit), even_side(h * fit)};
}

bool encoder_fits(const ActiveEncoder& a, const CapturedFrame& picture, const proto::QualitySettings& s) {
  if (picture.width != a.src_width || picture.height != a.src_height) return false;
  // Both have a device or neither has, which also makes `*a.device` valid on the next line.
  if (picture.gpu.has_value() != a.device.has_value()) return false;
  if (picture.gpu && picture.gpu->device->id() != *a.device) return false;
  return a.fps == s.fps && a.max_short == s.max_short && a.codec == s.codec &&
         a.priority == normalized_priority(s.priority);
}

bool needs_scaling(const CapturedFrame& picture, OutputSize out) {
  // One pixel over still matches, because even_side() drops it: 1367 against 1366 needs no
  // scaling, 1365 does.
  auto near = [](std::uint32_t side, std::uint32_t o) { return side == o || side == o + 1; };
  return !near(picture.width, out.width) || !near(picture.height, out.height);
}

bool use_texture_path(const CapturedFrame& picture, const proto::QualitySettings& s, OutputSize out,
                      unsigned gpu_failures) {
  if (!picture.gpu || gpu_failures >= 2) return false;
  // Latency keeps the texture even when the size changes; other priorities use it only when no
  // scaling is needed.
  if (normalized_priority(s.priority) == proto::VideoPriority::Latency) return true;
  return !needs_scaling(picture, out);
}

const std::vector<proto::Codec>& available_codecs() {
  // Built on the first call and kept, so hardware that appears later is not noticed. H.264 needs
  // no hardware check, as the software encoder provides it.
  static const std::vector<proto::Codec> list = [] {
    std::vector<proto::Codec> l{proto::Codec::H264};
    if (!list_hardware_encoders(proto::Codec::H265).empty()) l.push_back(proto::Codec::H265);
    if (!list_hardware_encoders(proto::Codec::AV1).empty()) l.push_back(proto::Codec::AV1);
    std::string names;
    for (auto c : l) names += (names.empty() ? "" : ", ") + proto::debug_string(c);
    TLOG_INFO(kSelectionLog, "available codecs", log::field("list", "[" + names + "]"));
    return l;
  }();
  return list;
}

EncoderMakers EncoderMakers::platform() {
  EncoderMakers m;
  // Without any hardware encoder there is nothing to try, and nothing to warn about per creation.
  if (!list_hardware_encoders(proto::Codec::H264).empty()) m.hardware = [](proto::Codec c, OutputSize o, std::uint8_t fps, std::uint32_t kbps, const GpuPart* gpu) {
    return create_hardware_encoder(c, o.width, o.height, fps, kbps, gpu);
  };
  m.software = [](OutputSize o, std::uint8_t fps, std::uint32_t kbps,
                  bool scaled) -> Result<std::unique_ptr<VideoEncoder>> {
    auto e = OpenH264Encoder::create(o.width, o.height, fps, kbps,
                                     scaled ? OpenH264Encoder::Content::Scaled : OpenH264Encoder::Content::Screen);
    if (!e) return fail(std::move(e.error()));
    return std::unique_ptr<VideoEncoder>(std::move(*e));
  };
  m.codecs = available_codecs();
  return m;
}

std::optional<ActiveEncoder> create_encoder(const CapturedFrame& picture, const proto::QualitySettings& s,
                                            std::uint32_t kbps, unsigned hw_failures, unsigned gpu_failures,
                                            const EncoderMakers& makers) {
  OutputSize out = output_size(picture.width, picture.height, s.max_short);
  bool texture = use_texture_path(picture, s, out, gpu_failures);
  std::unique_ptr<VideoEncoder> enc;
  if (hw_failures < 3 && makers.hardware) {
    std::vector<proto::Codec> candidates{s.codec};
    if (s.codec != proto::Codec::H264) candidates.push_back(proto::Codec::H264);
    for (proto::Codec c : candidates) {
      bool listed = std::find(makers.codecs.begin(), makers.codecs.end(), c) != makers.codecs.end();
      // H.264 is tried whether listed or not; another unlisted codec is passed over without a
      // warning.
      if (c != proto::Codec::H264 && !listed) continue;
      // `texture` is true only when picture.gpu is set, so the dereference holds; the maker gets a
      // pointer into `picture`.
      auto made = makers.hardware(c, out, s.fps, kbps, texture ? &*picture.gpu : nullptr);
      if (made) {
        enc = std::move(*made);
        break;
      }
      TLOG_WARN(kSelectionLog, "hardware encoder unavailable: {}", made.error(), log::field("codec", proto::debug_string(c)));
    }
  }
  if (!enc) {
    auto made = makers.software(out, s.fps, kbps, needs_scaling(picture, out));
    if (!made) {
      TLOG_WARN(kSelectionLog, "can't create the encoder: {}", std::move(made.error()).context("OpenH264"));
      return std::nullopt;
    }
    enc = std::move(*made);
  }
  ActiveEncoder a;
  a.gpu = texture && enc->takes_textures();
  const auto& info = enc->info();
  TLOG_INFO(kSelectionLog, "encoder created", log::field("encoder", info.name), log::field("hw", info.hardware),
            log::field("gpu", a.gpu), log::field("codec", proto::debug_string(info.codec)),
            log::field("src_w", picture.width), log::field("src_h", picture.height), log::field("w", info.width),
            log::field("h", info.height), log::field("kbps", kbps));
  // Recorded even when the texture isn't used, since encoder_fits() compares it with every later
  // picture's device.
  if (picture.gpu) a.device = picture.gpu->device->id();
  // One scaler per scaling thread, because scale() changes the scaler's own tables and ring.
  for (unsigned i = 0; i < scaling_thread_count(); ++i) a.scalers.push_back(std::make_unique<Scaler>());
  a.priority = normalized_priority(s.priority);
  // The codec asked for, not the one made: after a fallback to H.264, storing the encoder's own
  // would make encoder_fits() refuse the next picture under unchanged settings.
  a.codec = s.codec;
  a.encoder = std::move(enc);
  a.src_width = picture.width;
  a.src_height = picture.height;
  a.max_short = s.max_short;
  a.fps = s.fps;
  return a;
}

}  // namespace tessary::app::host
