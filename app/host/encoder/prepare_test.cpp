/*
 * Checks what reaches the encoder when a captured picture is passed on as it is, cropped, scaled
 * or handed over as a texture. Most tests use a scripted encoder whose log keeps the pixels and
 * changed rows it was given, so that results can be compared byte for byte. The tests of changed
 * rows prepare one picture, alter some rows, prepare again with those rows named, and compare with
 * a new pipeline that prepares the altered picture whole. Random pixels make a row that was missed
 * or misplaced show up. Pipelines may share a log, so its last entries belong to the latest call.
 */
#include "app/host/encoder/prepare.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "app/host/encoder/openh264.h"
#include "app/host/encoder/swscale.h"
#include "app/host/encoder/test_encoder.h"
#include "app/host/encoder/test_gpu.h"

namespace tessary::app::host {
namespace {

using testing::EncoderLog;
using testing::ScriptedEncoder;

// Builds a pipeline around a scripted encoder. The number of scalers caps the bands a picture is
// split into. `gpu` goes to both the encoder and the pipeline, because prepare_frame looks at the
// pipeline's flag before it hands over a texture.
ActiveEncoder active_for(std::uint32_t out_w, std::uint32_t out_h, std::shared_ptr<EncoderLog> log, unsigned scalers,
                         bool gpu = false) {
  ActiveEncoder a;
  a.encoder = std::make_unique<ScriptedEncoder>(proto::EncoderInfo{proto::Codec::H264, "t", false, out_w, out_h}, log,
                                                [](bool k, int) { return testing::unit(600, k); }, gpu);
  a.gpu = gpu;
  for (unsigned i = 0; i < scalers; ++i) a.scalers.push_back(std::make_unique<Scaler>());
  return a;
}

// The same seed gives the same bytes, so a failure can be repeated.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(ScalingPlan, BandsAndThreadCounts) {
  // 1080 / 128 allows 8 bands and the scalers limit them to 4; each has 1080 / 4 = 270 rows, or
  // 1920 x 270 x 4 = 2,073,600 bytes.
  auto p = scaling_plan(1920, 1080, 2160, 4);
  EXPECT_EQ(p.parts, 4u);
  EXPECT_EQ(p.rows, 270u);
  EXPECT_EQ(p.chunk, 2'073'600u);
  EXPECT_DOUBLE_EQ(p.ratio, 2.0);
  // Here the height is the limit: 480 / 128 = 3. Below, 64 / 128 = 0 is raised to one band.
  EXPECT_EQ(scaling_plan(852, 480, 720, 4).parts, 3u);
  EXPECT_EQ(scaling_plan(100, 64, 50, 4).parts, 1u);
  // Zero processors is a real input: hardware_concurrency returns 0 when it can't tell.
  const std::pair<unsigned, unsigned> counts[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2},
                                                  {6, 3}, {7, 3}, {8, 4}, {64, 4}};
  for (auto [n, want] : counts) EXPECT_EQ(scaling_thread_count_for(n), want) << n << " processors";
}

TEST(PrepareFrame, SameSizeGoesWithoutACopyAndOddEdgesAreCropped) {
  auto log = std::make_shared<EncoderLog>();
  auto exact = testing::memory_picture(1920, 1080, random_bytes(1920 * 1080 * 4, 1));
  auto a = active_for(1920, 1080, log, 1);
  ASSERT_TRUE(prepare_frame(a, *exact, true));
  // The same address, not just equal bytes, shows that nothing was copied.
  EXPECT_EQ(log->pixel_ptrs.back(), exact->pixels().data());

  auto odd_bytes = random_bytes(1921 * 1081 * 4, 2);
  auto odd = testing::memory_picture(1921, 1081, odd_bytes);
  auto b = active_for(1920, 1080, log, 1);
  ASSERT_TRUE(prepare_frame(b, *odd, false));
  ASSERT_EQ(log->last_pixels.size(), 1920u * 1080 * 4);
  // Source rows are 1921 pixels apart and output rows 1920, so a wrong stride would show from row
  // 1 on. Row 1079 is the last one kept.
  for (std::uint32_t row : {0u, 1u, 540u, 1079u}) {
    ASSERT_TRUE(std::equal(log->last_pixels.begin() + row * 1920 * 4, log->last_pixels.begin() + (row + 1) * 1920 * 4,
                           odd_bytes.begin() + row * 1921 * 4))
        << "row " << row;
  }
}

// Bands meet at output rows 270, 540 and 810, where the filter needs source rows from both sides.
// Each scaler is given the whole source, so the joins must not show.
TEST(PrepareFrame, FourBandsMatchOneBandByteForByte) {
  auto log = std::make_shared<EncoderLog>();
  auto pic = testing::memory_picture(3840, 2160, random_bytes(3840 * 2160 * 4, 3));
  auto one = active_for(1920, 1080, log, 1);
  ASSERT_TRUE(prepare_frame(one, *pic, false));
  auto single = log->last_pixels;
  auto four = active_for(1920, 1080, log, 4);
  ASSERT_TRUE(prepare_frame(four, *pic, false));
  EXPECT_TRUE(single == log->last_pixels) << "bands differ from a single scale";

  // Enlarging to only 64 rows gives one band despite four scalers; the unused ones must do no
  // harm.
  auto small = testing::memory_picture(100, 50, random_bytes(100 * 50 * 4, 4));
  auto up = active_for(100, 64, log, 4);
  ASSERT_TRUE(prepare_frame(up, *small, false));
  EXPECT_EQ(log->last_pixels.size(), 100u * 64 * 4);
}

// A scaler keeps its set-up between pictures; a new source or output size must not reuse it.
TEST(Scaler, ASizeChangeScalesAsAFreshScaler) {
  auto src = random_bytes(320 * 180 * 4, 5);
  std::vector<std::uint8_t> kept(316 * 178 * 4), fresh(kept.size()), other(300 * 170 * 4);
  Scaler reused;
  ASSERT_TRUE(reused.scale(src, 320, 180, kept, 316, 178, 0, 178));
  ASSERT_TRUE(reused.scale(src, 320, 180, other, 300, 170, 0, 170));
  // Returns to the first output size with a source two rows shorter. `kept` still holds the first
  // result, so set-up left from either earlier call would make it differ from `fresh`.
  ASSERT_TRUE(reused.scale(src, 320, 178, kept, 316, 178, 0, 178));
  ASSERT_TRUE(Scaler().scale(src, 320, 178, fresh, 316, 178, 0, 178));
  EXPECT_TRUE(kept == fresh);
}

// A picture prepared after its predecessor with its changed rows named gives the encoder what
// a whole preparation gives, for every path: as it is, cropped, scaled down on one or several
// scalers; a repeat of the same picture changes nothing.
TEST(PrepareFrame, ChangedRowsRedoOnlyWhatTheyReach) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
    unsigned scalers;
  } cases[] = {
      {1280, 720, 1280, 720, 1},
      {1281, 721, 1280, 720, 1},
      {1280, 720, 1268, 714, 4},
      {3840, 2160, 1920, 1080, 4},
      {640, 360, 1280, 720, 2},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " to " << c.out_w << "x" << c.out_h);
    auto bytes = random_bytes(std::size_t{c.w} * c.h * 4, ++seed);
    auto log = std::make_shared<EncoderLog>();
    auto a = active_for(c.out_w, c.out_h, log, c.scalers);
    ASSERT_TRUE(prepare_frame(a, *testing::memory_picture(c.w, c.h, bytes), false));
    // The first picture has no predecessor, so the encoder must be told that everything changed.
    EXPECT_TRUE(log->changes.back().everything());

    // A line of text near the top and a square in the middle.
    ChangedRows changed = ChangedRows::none();
    // For a height of 720 these are rows 7 to 21 and 360 to 440.
    for (auto [b, e] : {std::pair{c.h / 100, c.h / 100 + 14}, {c.h / 2, c.h / 2 + 80}}) {
      changed.add(b, e);
      auto fresh = random_bytes(std::size_t{e - b} * c.w * 4, ++seed);
      std::copy(fresh.begin(), fresh.end(), bytes.begin() + std::size_t{b} * c.w * 4);
    }
    auto next = testing::memory_picture(c.w, c.h, bytes);
    ASSERT_TRUE(prepare_frame(a, *next, false, changed));
    const ChangedRows told = log->changes.back();
    EXPECT_FALSE(told.everything());
    // Few enough rows must be reached for the partial path to be taken. Enlarging 360 rows to 720
    // turns the changes, rows 3 to 17 and 180 to 260, into rows 0 to 51 and 344 to 537: 244 of
    // 720, under half.
    EXPECT_LT(told.count(c.out_h), c.out_h / 2);
    // Copied now, because `whole` writes to the same log.
    auto partly = log->last_pixels;

    auto whole = active_for(c.out_w, c.out_h, log, 1);
    ASSERT_TRUE(prepare_frame(whole, *next, false));
    EXPECT_TRUE(partly == log->last_pixels) << "changed rows alone differ from a whole preparation";

    // With no changed rows the kept pixels are encoded again as they are, even for a keyframe.
    ASSERT_TRUE(prepare_frame(a, *next, true, ChangedRows::none()));
    EXPECT_TRUE(log->changes.back().nothing());
    EXPECT_TRUE(partly == log->last_pixels);
  }
}

// The same through the software encoder, down to the planes it encodes (scaled pictures are
// scaled as planes, into its own): bands that start on an odd row or end on the last one take
// their chroma row pair along, and the rows named hold for one picture only.
TEST(PrepareFrame, ChangedRowsReachTheSoftwareEncodersPlanes) {
  struct Case {
    // The odd source sizes matter: 1281x721 has chroma planes of 641x361, and 641x361 is cropped
    // through the pipeline's buffer before conversion.
    std::uint32_t w, h, out_w, out_h;
  } cases[] = {{1280, 720, 1280, 720}, {641, 361, 640, 360}, {1280, 720, 852, 480},
               {1280, 720, 1268, 714}, {1281, 721, 852, 480}, {640, 360, 1280, 720}};
  unsigned seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " to " << c.out_w << "x" << c.out_h);
    auto software = [&] {
      ActiveEncoder a;
      auto e = OpenH264Encoder::create(c.out_w, c.out_h, 30, 4000);
      EXPECT_TRUE(e);
      a.encoder = std::move(*e);
      a.scalers.push_back(std::make_unique<Scaler>());
      return a;
    };
    // Reads the planes in the order Y, U, V after encoding. Comparing them rather than the streams
    // leaves out differences that come from the encoder's history.
    auto planes = [](ActiveEncoder& a) {
      auto p = static_cast<OpenH264Encoder&>(*a.encoder).planes();
      std::vector<std::uint8_t> all;
      for (auto plane : p) all.insert(all.end(), plane.begin(), plane.end());
      return all;
    };
    auto bytes = random_bytes(std::size_t{c.w} * c.h * 4, ++seed);
    auto kept = software();
    ASSERT_TRUE(prepare_frame(kept, *testing::memory_picture(c.w, c.h, bytes), true));

    ChangedRows changed = ChangedRows::none();
    // Row 5 alone shares its chroma row with the unchanged row 4. In the 361-row source the last
    // row is cropped away, so its change must be clipped rather than copied.
    for (auto [b, e] : {std::pair{0u, 1u}, {5u, 6u}, {101u, 140u}, {c.h - 1, c.h}}) {
      changed.add(b, e);
      auto fresh = random_bytes(std::size_t{e - b} * c.w * 4, ++seed);
      std::copy(fresh.begin(), fresh.end(), bytes.begin() + std::size_t{b} * c.w * 4);
    }
    auto next = testing::memory_picture(c.w, c.h, bytes);
    ASSERT_TRUE(prepare_frame(kept, *next, false, changed));
    auto whole = software();
    ASSERT_TRUE(prepare_frame(whole, *next, true));
    EXPECT_TRUE(planes(kept) == planes(whole)) << "the changed rows alone converted differ";

    // Changes the encoder isn't told of directly: the next picture is converted whole.
    bytes = random_bytes(bytes.size(), ++seed);
    auto other = testing::memory_picture(c.w, c.h, bytes);
    // Leaving out the changed rows means all of them. Rows kept from the call before would leave
    // old pixels in the planes.
    ASSERT_TRUE(prepare_frame(kept, *other, false));
    auto fresh = software();
    ASSERT_TRUE(prepare_frame(fresh, *other, true));
    EXPECT_TRUE(planes(kept) == planes(fresh)) << "a whole picture after a partial one";
  }
}

TEST(PrepareFrame, GpuPicturesAreReadBackOnceForAllPipelines) {
  auto gpu = std::make_shared<testing::FakeGpu>(3);
  auto pic = testing::gpu_picture(gpu, 640, 480, 0x5a);
  auto log = std::make_shared<EncoderLog>();
  auto a = active_for(640, 480, log, 1);
  auto b = active_for(640, 480, log, 1);
  // Two pipelines ask for the same picture's pixels at the same time, so the single read back has
  // to hold across threads.
  std::jthread other([&] { EXPECT_TRUE(prepare_frame(b, *pic, false)); });
  EXPECT_TRUE(prepare_frame(a, *pic, false));
  // Both calls must be over before the counter and the log are read.
  other.join();
  EXPECT_EQ(gpu->read_backs.load(), 1);
  EXPECT_EQ(log->last_pixels[1000], 0x5a);

  // An encoder that takes textures gets the picture itself.
  auto t = active_for(640, 480, log, 1, true);
  // A new picture is needed: the first has its pixels in memory already, so an unwanted read back
  // of it wouldn't be counted.
  auto fresh = testing::gpu_picture(gpu, 640, 480, 1);
  ASSERT_TRUE(prepare_frame(t, *fresh, true));
  EXPECT_EQ(gpu->read_backs.load(), 1);

  // Neither pixels nor a GPU part, but the size fits the encoder, so the missing pixels are what
  // gets reported.
  CapturedFrame empty;
  empty.width = 640;
  empty.height = 480;
  auto r = prepare_frame(a, empty, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the frame has no pixels");
}

}  // namespace
}  // namespace tessary::app::host
