/*
 * Checks the rules for choosing an encoder against doubles: FakeGpu pictures stand for captures
 * held as textures, heap pictures for captures in memory. Creation is tested through make(), which
 * hands create_encoder makers that write down each request, so the tests can compare which codecs
 * were tried, in what order, and what came out. The size, scaling, texture and fit rules are
 * called directly, mostly as tables of cases, and no encoder made here is ever asked to encode.
 */
#include "app/host/encoder/selection.h"

#include <gtest/gtest.h>

#include "app/host/encoder/test_encoder.h"
#include "app/host/encoder/test_gpu.h"

namespace tessary::app::host {
namespace {

using proto::Codec;
using proto::QualitySettings;
using proto::VideoPriority;
using testing::EncoderLog;
using testing::ScriptedEncoder;

// A max_short of 0 sets no limit of its own, but the 3840×2160 bound still holds: 5120×2880
// shrinks by 0.75 on both sides. For 1280×720 at 480 the width is 1280×480/720 = 853.3, which ends
// as the even 852. 100×50 has its height raised to 64 while the width stays 100, so the minimum
// size wins over the aspect ratio.
TEST(EncoderSelection, OutputSizes) {
  struct Case {
    std::uint32_t w, h;
    std::uint16_t max_short;
    OutputSize want;
  } cases[] = {
      {2560, 1440, 1080, {1920, 1080}}, {5120, 2880, 0, {3840, 2160}}, {1366, 768, 0, {1366, 768}},
      {1365, 767, 0, {1364, 766}},      {7680, 4320, 0, {3840, 2160}}, {1080, 1920, 720, {720, 1280}},
      {100, 50, 0, {100, 64}},          {1280, 720, 480, {852, 480}},  {1920, 1080, 0, {1920, 1080}},
      {1921, 1081, 0, {1920, 1080}},    {3840, 2160, 1080, {1920, 1080}},
  };
  // The size and limit are printed on failure because the table rows carry no names.
  for (const auto& c : cases) {
    EXPECT_EQ(output_size(c.w, c.h, c.max_short), c.want) << c.w << "x" << c.h << " max_short " << c.max_short;
  }
}

// What a single create_encoder call asked for and returned. `software_scaled` means something only
// when `software` is above 0, since false is also its starting value.
struct Made {
  std::optional<ActiveEncoder> active;
  std::vector<Codec> hw_tries;
  int software = 0;
  bool software_scaled = false;
};

// Creation with makers that record what they are asked for.
Made make(const CapturedFrame& pic, const QualitySettings& s, std::vector<Codec> listed, bool hw_works,
          unsigned hw_failures = 0, unsigned gpu_failures = 0, bool textures = true) {
  // Each encoder shares ownership of the log, so the one returned in `active` can outlive this
  // function. The makers hold `m` and the arguments by reference and may run only until make()
  // returns.
  auto log = std::make_shared<EncoderLog>();
  Made m;
  EncoderMakers makers;
  makers.codecs = std::move(listed);
  makers.hardware = [&, log](Codec c, OutputSize o, std::uint8_t, std::uint32_t,
                             const GpuPart*) -> Result<std::unique_ptr<VideoEncoder>> {
    // Recorded before the outcome is decided, so failed tries show up in the list too.
    m.hw_tries.push_back(c);
    if (!hw_works) return fail("no device");
    // The encoder reports exactly the codec and size it was asked for, which lets a test read the
    // choice back through info().
    return std::unique_ptr<VideoEncoder>(std::make_unique<ScriptedEncoder>(
        proto::EncoderInfo{c, "hw", true, o.width, o.height}, log, [](bool, int) { return EncodeResult(std::nullopt); },
        textures));
  };
  makers.software = [&, log](OutputSize o, std::uint8_t, std::uint32_t,
                             bool scaled) -> Result<std::unique_ptr<VideoEncoder>> {
    ++m.software;
    m.software_scaled = scaled;
    // The `textures` argument isn't passed on here: the software double keeps its default of
    // taking no textures.
    return std::unique_ptr<VideoEncoder>(std::make_unique<ScriptedEncoder>(
        proto::EncoderInfo{Codec::H264, "OpenH264", false, o.width, o.height}, log,
        [](bool, int) { return EncodeResult(std::nullopt); }));
  };
  m.active = create_encoder(pic, s, 4000, hw_failures, gpu_failures, makers);
  return m;
}

// Goes through the order of candidates by changing the requested codec, the listed codecs and
// whether hardware works, with the same texture picture throughout.
TEST(EncoderSelection, HardwareCandidatesThenSoftware) {
  auto gpu = std::make_shared<testing::FakeGpu>(7);
  auto pic = testing::gpu_picture(gpu, 1920, 1080, 0);
  QualitySettings s;
  s.codec = Codec::AV1;
  // AV1 not listed: straight to H.264 in hardware.
  auto m = make(*pic, s, {Codec::H264, Codec::H265}, true);
  EXPECT_EQ(m.hw_tries, std::vector<Codec>{Codec::H264});
  ASSERT_TRUE(m.active);
  EXPECT_EQ(m.active->encoder->info().codec, Codec::H264);
  EXPECT_TRUE(m.active->gpu);
  // The id of the FakeGpu above: the active encoder remembers the device its pictures live on.
  EXPECT_EQ(m.active->device, 7u);
  // H.265 listed and failing: H.265, then H.264, then software.
  s.codec = Codec::H265;
  m = make(*pic, s, {Codec::H264, Codec::H265}, false);
  EXPECT_EQ(m.hw_tries, (std::vector<Codec>{Codec::H265, Codec::H264}));
  EXPECT_EQ(m.software, 1);
  // The picture still has a GPU part, but the software encoder doesn't take textures, so it must
  // not be marked as fed from the GPU.
  EXPECT_FALSE(m.active->gpu);
  // An unknown codec is never tried in hardware.
  s.codec = Codec(9);
  m = make(*pic, s, {Codec::H264}, true);
  EXPECT_EQ(m.hw_tries, std::vector<Codec>{Codec::H264});
  // Three hardware failures: software even though hardware would work.
  s.codec = Codec::H264;
  m = make(*pic, s, {Codec::H264}, true, 3);
  EXPECT_TRUE(m.hw_tries.empty());
  EXPECT_EQ(m.software, 1);
  // This platform lists no hardware encoder: only H.264, and no hardware maker at all.
  EXPECT_EQ(available_codecs(), std::vector<Codec>{Codec::H264});
  // An empty std::function converts to false.
  EXPECT_FALSE(EncoderMakers::platform().hardware);
}

// The limit only shrinks: 1280×720 under a limit of 1080 keeps its size and isn't scaled, while
// 1920×1080 under 994 is. For 1921×1081 the output is 1920×1080, one column and one row less,
// which counts as cropping.
TEST(EncoderSelection, TheSoftwareEncoderIsToldWhetherPicturesAreScaled) {
  struct Case {
    std::uint32_t w, h;
    std::uint16_t max_short;
    bool scaled;
  };
  for (Case c : {Case{1920, 1080, 994, true},   // the console window's view of a full-HD screen
                 Case{1920, 1080, 1080, false}, Case{1280, 720, 1080, false},
                 Case{1921, 1081, 0, false},    // only the odd last column and row are dropped
                 Case{2560, 1440, 1080, true}}) {
    auto pic = testing::memory_picture(c.w, c.h, std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 4));
    QualitySettings s;
    s.max_short = c.max_short;
    auto m = make(*pic, s, {Codec::H264}, false);
    // Without this the next check could pass on the untouched default of `software_scaled`.
    ASSERT_EQ(m.software, 1);
    EXPECT_EQ(m.software_scaled, c.scaled) << c.w << "x" << c.h << " at " << c.max_short;
    // The flag given to the maker and the public rule must agree for the same picture and limit.
    EXPECT_EQ(needs_scaling(*pic, output_size(c.w, c.h, c.max_short)), c.scaled);
  }
}

// One 1080-line texture picture is tried under both priorities, so only the settings and the
// failure count decide until the last check.
TEST(EncoderSelection, TexturePath) {
  auto gpu = std::make_shared<testing::FakeGpu>(1);
  auto pic = testing::gpu_picture(gpu, 1920, 1080, 0);
  QualitySettings clarity;
  clarity.priority = VideoPriority::Clarity;
  clarity.max_short = 720;
  EXPECT_FALSE(use_texture_path(*pic, clarity, output_size(1920, 1080, 720), 0));  // needs scaling
  clarity.max_short = 0;
  EXPECT_TRUE(use_texture_path(*pic, clarity, output_size(1920, 1080, 0), 0));
  // Keeps the default priority, under which the scaling to 720 that ruled out the texture for
  // Clarity is accepted.
  QualitySettings latency;
  latency.max_short = 720;
  // One earlier texture failure is still tolerated; the second ends the texture path.
  EXPECT_TRUE(use_texture_path(*pic, latency, output_size(1920, 1080, 720), 1));
  EXPECT_FALSE(use_texture_path(*pic, latency, output_size(1920, 1080, 720), 2));  // two texture failures
  auto mem = testing::memory_picture(16, 16, std::vector<std::uint8_t>(16 * 16 * 4));
  EXPECT_FALSE(use_texture_path(*mem, latency, {16, 16}, 0));
}

// Starts from an encoder that fits, then changes one thing at a time, so a wrong answer points at
// a single property.
TEST(EncoderSelection, FitTest) {
  auto gpu = std::make_shared<testing::FakeGpu>(1);
  auto pic = testing::gpu_picture(gpu, 1920, 1080, 0);
  QualitySettings base;
  // Made from a texture picture with working hardware, which is why the device and the presence of
  // a GPU part matter further down.
  auto active = make(*pic, base, {Codec::H264}, true).active;
  ASSERT_TRUE(active);
  EXPECT_TRUE(encoder_fits(*active, *pic, base));

  struct Case {
    const char* what;
    std::function<void(QualitySettings&)> change;
    bool fits;
  } cases[] = {
      {"bitrate", [](QualitySettings& s) { s.bitrate_kbps = 123; }, true},
      {"adaptive", [](QualitySettings& s) { s.adaptive = !s.adaptive; }, true},
      {"unknown priority counts as latency", [](QualitySettings& s) { s.priority = VideoPriority(5); }, true},
      {"fps", [](QualitySettings& s) { s.fps = 15; }, false},
      {"max_short", [](QualitySettings& s) { s.max_short = 720; }, false},
      {"codec", [](QualitySettings& s) { s.codec = Codec::H265; }, false},
      {"unknown codec payload", [](QualitySettings& s) { s.codec = Codec(7); }, false},
      {"priority", [](QualitySettings& s) { s.priority = VideoPriority::Clarity; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    QualitySettings s = base;
    c.change(s);
    EXPECT_EQ(encoder_fits(*active, *pic, s), c.fits) << c.what;
  }
  EXPECT_FALSE(encoder_fits(*active, *testing::gpu_picture(gpu, 1280, 720, 0), base)) << "size";
  // Same size and settings as the original picture; only the device id differs, 2 instead of 1.
  auto other = std::make_shared<testing::FakeGpu>(2);
  EXPECT_FALSE(encoder_fits(*active, *testing::gpu_picture(other, 1920, 1080, 0), base)) << "device";
  // Same size again, but the pixels are in memory only, which an encoder fed with textures can't
  // be kept for.
  auto mem = testing::memory_picture(1920, 1080, std::vector<std::uint8_t>(1920 * 1080 * 4));
  EXPECT_FALSE(encoder_fits(*active, *mem, base)) << "no GPU part";
}

// A priority without a name prints as its number, Unknown(4), and the fields appear in the order
// of the initializer.
TEST(EncoderSelection, QualitySettingsDebugForm) {
  QualitySettings s{30, 4000, 1080, true, Codec::H264, VideoPriority(4)};
  EXPECT_EQ(debug_string(s),
            "QualitySettings { fps: 30, bitrate_kbps: 4000, max_short: 1080, adaptive: true, codec: H264, priority: "
            "Unknown(4) }");
}

}  // namespace
}  // namespace tessary::app::host
