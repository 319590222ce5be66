// The software encoder on real screen pictures (a private Xvfb), checked by ffprobe/ffmpeg.
#include "app/host/encoder/openh264.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <wels/codec_app_def.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/host/capture/capture.h"
#include "app/host/capture/x11.h"
#include "tests/fixtures/xvfb.h"

namespace tessary::app::host {
namespace {

using namespace std::chrono_literals;

// Lists the NAL unit types of an Annex B stream by looking for 00 00 01. Four-byte start codes
// match on their last three bytes: 00 00 00 01 67 matches at index 1 and yields 0x67 & 0x1f = 7.
// The loop bound keeps the type byte inside the buffer.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1f);
      // With the loop's own step this resumes at the NAL header, past the start code.
      i += 2;
    }
  }
  return types;
}

// Types 7, 8 and 5 are the sequence parameter set, the picture parameter set and an IDR slice. A
// decoder can start at such a picture without earlier data. A missing type is found at end(), so
// the comparisons fail for it: {7, 8, 5} passes, {7, 5} and {1} don't.
bool starts_with_parameter_sets(const std::vector<int>& t) {
  auto sps = std::find(t.begin(), t.end(), 7), pps = std::find(t.begin(), t.end(), 8),
       idr = std::find(t.begin(), t.end(), 5);
  return !t.empty() && t.front() == 7 && sps < pps && pps < idr && idr != t.end();
}

// Standard error is merged into the output, so a tool's complaints can be checked as text. The
// number is pclose's wait status rather than a plain exit code; callers compare it with 0 only. A
// shell that can't be started gives -1.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  return {pclose(p), out};
}

TEST(OpenH264, ScreenPicturesDecodeWithTheSignalledFormat) {
  auto x = tessary::testing::Xvfb::start({.width = 1280, .height = 720});
  if (!x) GTEST_SKIP() << x.error();
  if (run("command -v ffprobe").first != 0) GTEST_SKIP() << "ffprobe is not installed (package ffmpeg)";
  setenv("DISPLAY", x->display().c_str(), 1);
  auto client = tessary::testing::XClient::connect(x->display());
  ASSERT_TRUE(client) << client.error();
  auto registry = std::make_shared<CaptureRegistry>([] { return make_x11_capture_backend(); });
  auto h = registry->subscribe(0, 30);
  // Waits up to three seconds for news after `seen`, then takes the latest picture and moves
  // `seen` on to it, so that the next call waits for something newer. Returns null when there is
  // no picture.
  auto grab = [&](std::uint64_t& seen) {
    wait_capture_news(h->shared(), seen, ~0ull, 3s);
    auto f = latest_frame(h->shared(), seen);
    if (f) seen = f->second;
    return f ? f->first : nullptr;
  };
  std::uint64_t seen = 0;
  client->fill(0, 0, 1280, 720, 0x204060);
  // A staircase of small bars from white down to 0x414141, giving the encoder sharp edges at many
  // brightness levels.
  for (int i = 0; i < 20; ++i) client->fill(40 + i * 50, 100 + i * 20, 30, 12, 0xffffff - i * 0x0a0a0a);

  auto enc = OpenH264Encoder::create(1280, 720, 30, 4000);
  ASSERT_TRUE(enc) << enc.error().to_string();
  auto& e = **enc;
  EXPECT_EQ(e.info(), (proto::EncoderInfo{proto::Codec::H264, "OpenH264", false, 1280, 720}));
  // One name per process: several test runs may share the temporary directory.
  std::string path = ::testing::TempDir() + "/screen-" + std::to_string(::getpid()) + ".h264";
  std::ofstream out(path, std::ios::binary);

  auto pic = grab(seen);
  ASSERT_TRUE(pic);
  auto first = e.encode(pic->pixels(), true);
  ASSERT_TRUE(first && *first) << (first ? "nothing" : first.error().to_string());
  EXPECT_TRUE((*first)->keyframe);
  EXPECT_TRUE(starts_with_parameter_sets(nal_types((*first)->data)));
  out.write(reinterpret_cast<const char*>((*first)->data.data()), static_cast<std::streamsize>((*first)->data.size()));

  for (int i = 0; i < 4; ++i) {
    client->fill(300 + i * 9, 400, 8, 14, 0xff0000);  // typing
    pic = grab(seen);
    ASSERT_TRUE(pic);
    // Only the third of these pictures asks for a keyframe. The others must come without parameter
    // sets, which shows that the encoder starts no IDR picture of its own here.
    bool key = i == 2;
    auto r = e.encode(pic->pixels(), key);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->keyframe, key);
    EXPECT_EQ(starts_with_parameter_sets(nal_types((*r)->data)), key);
    out.write(reinterpret_cast<const char*>((*r)->data.data()), static_cast<std::streamsize>((*r)->data.size()));
  }
  out.close();

  auto [rc, probe] = run("ffprobe -v error -select_streams v:0 -show_entries "
                         "stream=profile,width,height,color_range,color_space,color_transfer,color_primaries "
                         "-of default=nw=1 " + path);
  ASSERT_EQ(rc, 0) << probe;
  for (const char* want : {"profile=Constrained Baseline", "width=1280", "height=720", "color_range=tv",
                           "color_space=bt709", "color_transfer=bt709", "color_primaries=bt709"}) {
    EXPECT_NE(probe.find(want), std::string::npos) << want << " missing in:\n" << probe;
  }
  auto [drc, decode] = run("ffmpeg -nostdin -v error -i " + path + " -f null -");
  EXPECT_EQ(drc, 0);
  // At this log level ffmpeg prints errors only, so empty output means that it decoded the stream
  // without complaint.
  EXPECT_EQ(decode, "");
  auto [frc, frames] = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                           "stream=nb_read_frames -of default=nw=1:nk=1 " + path);
  // The first picture and the four typed ones: none may be dropped.
  EXPECT_EQ(frames, "5\n");
  std::remove(path.c_str());
  unsetenv("DISPLAY");
}

// Pictures scaled on their way to the encoder take the library's camera motion search; the stream
// stays what the console's decoder is told: Constrained Baseline, BT.709 limited range.
TEST(OpenH264, ScaledPicturesTakeTheCameraSearchAndKeepTheStreamsFormat) {
  if (run("command -v ffprobe").first != 0) GTEST_SKIP() << "ffprobe is not installed (package ffmpeg)";
  const std::uint32_t w = 352, h = 198;
  for (auto content : {OpenH264Encoder::Content::Screen, OpenH264Encoder::Content::Scaled}) {
    auto enc = OpenH264Encoder::create(w, h, 30, 2000, content);
    ASSERT_TRUE(enc) << enc.error().to_string();
    auto& e = **enc;
    // Nothing is configured until the first picture, so there is no usage type to report yet.
    EXPECT_EQ(e.library_usage_type(), std::nullopt);
    std::string path = ::testing::TempDir() + "/content-" + std::to_string(::getpid()) + ".h264";
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (int n = 0; n < 6; ++n) {
      // Text-like rows moving up by a fraction of a line per picture, as a scaled scroll does.
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          std::uint32_t row = y + static_cast<std::uint32_t>(n) * 7;
          // Text lines repeat every 15 rows: 6 with ink, 9 blank. Row 0 is inked in the first
          // picture; in the second it shows pattern row 7, and 7 / 3 = 2 makes it blank. The
          // second term shifts the letter pattern from one text line to the next.
          bool ink = (row / 3) % 5 < 2 && ((x * 7 + row / 15 * 13) % 11) < 4;
          std::uint8_t v = ink ? 40 : 230;
          std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
          p[0] = v;
          p[1] = v;
          // Paper has less red than green and blue, so the chroma planes carry a pattern too.
          p[2] = static_cast<std::uint8_t>(ink ? 40 : 200);
        }
      }
      auto r = e.encode(px, n == 0);
      ASSERT_TRUE(r && *r) << (r ? "nothing" : r.error().to_string());
      out.write(reinterpret_cast<const char*>((*r)->data.data()), static_cast<std::streamsize>((*r)->data.size()));
    }
    out.close();
    EXPECT_EQ(e.library_usage_type(),
              content == OpenH264Encoder::Content::Scaled ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME);
    auto [rc, probe] = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                           "stream=profile,color_range,color_space,nb_read_frames -of default=nw=1 " + path);
    ASSERT_EQ(rc, 0) << probe;
    for (const char* want : {"profile=Constrained Baseline", "color_range=tv", "color_space=bt709", "nb_read_frames=6"}) {
      EXPECT_NE(probe.find(want), std::string::npos) << want << " missing in:\n" << probe;
    }
    // Both passes use the same path, so each removes its file.
    std::remove(path.c_str());
  }
}

TEST(OpenH264, BitrateSizeLimitAndTextures) {
  auto enc = OpenH264Encoder::create(320, 240, 30, 1000);
  ASSERT_TRUE(enc);
  auto& e = **enc;
  std::vector<std::uint8_t> grey(320 * 240 * 4, 128);
  // Encoding a picture initialises the library; without it the rate changes below would only be
  // stored and `bitrate_changes` would stay 0.
  ASSERT_TRUE(e.encode(grey, true));
  e.set_bitrate(2000);
  // The repeated value returns early and isn't counted.
  e.set_bitrate(2000);
  EXPECT_EQ(e.bitrate_changes(), 1);
  EXPECT_EQ(e.library_target_bitrate(), 2'000'000);
  e.set_bitrate(5'000'000);
  EXPECT_EQ(library_bitrate(5'000'000), 2'147'483'520u);
  EXPECT_EQ(e.library_target_bitrate(), 2'147'483'520);  // 2^31 - 1 would read back negative
  // The library must still accept pictures at the limited rate.
  EXPECT_TRUE(e.encode(grey, false));
  auto r = e.encode_texture(CapturedFrame{}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "this encoder only takes frames in memory");

  // Creation succeeds at this size, as the limit is checked only when the first picture
  // initialises the library.
  auto big = OpenH264Encoder::create(4096, 2160, 30, 8000);
  ASSERT_TRUE(big);
  // A full-size buffer is needed even though the picture is refused: conversion to planes runs
  // before the size check.
  std::vector<std::uint8_t> px(std::size_t{4096} * 2160 * 4);
  auto refused = (*big)->encode(px, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "encoding failed: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
}

}  // namespace
}  // namespace tessary::app::host
