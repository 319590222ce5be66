// The colour converter against libswscale's BT.709 conversion, and banded scaling.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "app/host/capture/frame.h"
#include "app/host/encoder/bt709.h"
#include "app/host/encoder/encoder.h"
#include "app/host/encoder/openh264.h"
#include "app/host/encoder/prepare.h"
#include "app/host/encoder/swscale.h"

using namespace tessary::app::host;

namespace {

std::vector<std::uint8_t> screen_like(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * 4);
  std::mt19937 rng(1);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &v[(std::size_t{y} * w + x) * 4];
      bool glyph = (y / 16) % 2 == 0 && (rng() % 4 == 0);
      p[0] = glyph ? 30 : static_cast<std::uint8_t>(200 + x % 40);
      p[1] = glyph ? 30 : static_cast<std::uint8_t>(220);
      p[2] = glyph ? 30 : static_cast<std::uint8_t>(240 - y % 30);
    }
  }
  return v;
}

void BM_Bt709Ours(benchmark::State& state) {
  const std::uint32_t w = 1920, h = 1080;
  auto src = screen_like(w, h);
  std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
  for (auto _ : state) {
    auto r = bgra_to_i420(src, w, h, y, u, v);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * src.size());
}
BENCHMARK(BM_Bt709Ours)->Unit(benchmark::kMillisecond);

void BM_Bt709Swscale(benchmark::State& state) {
  const int w = 1920, h = 1080;
  auto src = screen_like(w, h);
  std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
  SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* s[] = {src.data()};
  int ss[] = {w * 4};
  std::uint8_t* d[] = {y.data(), u.data(), v.data()};
  int ds[] = {w, w / 2, w / 2};
  for (auto _ : state) benchmark::DoNotOptimize(sws_scale(ctx, s, ss, 0, h, d, ds));
  sws_freeContext(ctx);
  state.SetBytesProcessed(state.iterations() * src.size());
}
BENCHMARK(BM_Bt709Swscale)->Unit(benchmark::kMillisecond);

// An encoder that takes the prepared pixels and produces nothing: what is left is the scaling.
class NullEncoder final : public VideoEncoder {
 public:
  NullEncoder(std::uint32_t w, std::uint32_t h) : info_{tessary::proto::Codec::H264, "null", false, w, h} {}
  const tessary::proto::EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t) override {}
  EncodeResult encode(std::span<const std::uint8_t>, bool) override { return std::nullopt; }
  bool takes_textures() const override { return false; }
  EncodeResult encode_texture(const CapturedFrame&, bool) override { return std::nullopt; }

 private:
  tessary::proto::EncoderInfo info_;
};

// The same for an encoder that takes I420 planes of its size: what is left is the conversion
// at the source's size and the scaling of the planes.
class NullPlaneEncoder final : public VideoEncoder {
 public:
  NullPlaneEncoder(std::uint32_t w, std::uint32_t h)
      : info_{tessary::proto::Codec::H264, "null", false, w, h}, y_(std::size_t{w} * h), u_(y_.size() / 4), v_(u_.size()) {}
  const tessary::proto::EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t) override {}
  EncodeResult encode(std::span<const std::uint8_t>, bool) override { return std::nullopt; }
  bool takes_textures() const override { return false; }
  EncodeResult encode_texture(const CapturedFrame&, bool) override { return std::nullopt; }
  std::optional<std::array<std::span<std::uint8_t>, 3>> input_planes() override {
    return std::array<std::span<std::uint8_t>, 3>{y_, u_, v_};
  }
  EncodeResult encode_input_planes(bool) override { return std::nullopt; }

 private:
  tessary::proto::EncoderInfo info_;
  std::vector<std::uint8_t> y_, u_, v_;
};

// Makes `picture` a capture of `screen_like` content.
void fill_screen_picture(CapturedFrame& picture, std::uint32_t w, std::uint32_t h) {
  picture.width = w;
  picture.height = h;
  auto pixels = std::make_unique<HeapPixels>(0);
  auto bytes = screen_like(w, h);
  pixels->resize(bytes.size());
  std::copy(bytes.begin(), bytes.end(), pixels->data());
  picture.fill(std::move(pixels));
}

// 3840×2160 to 1920×1080 (and 1920×1080 to 1280×720) in 1 or 4 bands, through prepare_frame.
void BM_ScaleBands(benchmark::State& state) {
  const std::uint32_t sw = static_cast<std::uint32_t>(state.range(0)), sh = sw * 9 / 16;
  const std::uint32_t dw = sw == 3840 ? 1920 : 1280, dh = dw * 9 / 16;
  CapturedFrame picture;
  fill_screen_picture(picture, sw, sh);
  ActiveEncoder a;
  a.encoder = std::make_unique<NullEncoder>(dw, dh);
  for (int i = 0; i < state.range(1); ++i) a.scalers.push_back(std::make_unique<Scaler>());
  for (auto _ : state) benchmark::DoNotOptimize(prepare_frame(a, picture, false));
}
BENCHMARK(BM_ScaleBands)->Args({3840, 1})->Args({3840, 4})->Args({1920, 1})->Args({1920, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

// The software encoder's input without its encoding: BGRA pictures converted to I420 into its
// planes as OpenH264Encoder::encode does, or planes written by the preparation when `planes`.
class ConvertingEncoder final : public VideoEncoder {
 public:
  ConvertingEncoder(std::uint32_t w, std::uint32_t h, bool planes)
      : info_{tessary::proto::Codec::H264, "convert", false, w, h},
        planes_(planes),
        y_(std::size_t{w} * h),
        u_(((std::size_t{w} + 1) / 2) * ((std::size_t{h} + 1) / 2)),
        v_(u_.size()) {}
  const tessary::proto::EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t) override {}
  EncodeResult encode(std::span<const std::uint8_t> bgra, bool) override {
    if (auto s = bgra_to_i420(bgra, info_.width, info_.height, y_, u_, v_); !s) return fail(std::move(s.error()));
    return std::nullopt;
  }
  bool takes_textures() const override { return false; }
  EncodeResult encode_texture(const CapturedFrame&, bool) override { return std::nullopt; }
  std::optional<std::array<std::span<std::uint8_t>, 3>> input_planes() override {
    if (!planes_) return std::nullopt;
    return std::array<std::span<std::uint8_t>, 3>{y_, u_, v_};
  }
  EncodeResult encode_input_planes(bool) override { return std::nullopt; }

 private:
  tessary::proto::EncoderInfo info_;
  bool planes_;
  std::vector<std::uint8_t> y_, u_, v_;
};

// The latency benchmarks' marker, an 80×80 square, drawn white for an odd `n` and black for an
// even one on a BGRA picture `width` pixels wide; returns the rows it covers.
ChangedRows flip_marker(std::uint8_t* px, std::uint32_t width, std::uint32_t n) {
  for (std::uint32_t y = 300; y < 380; ++y) {
    std::fill(px + (std::size_t{y} * width + 600) * 4, px + (std::size_t{y} * width + 680) * 4, n % 2 ? 0xFF : 0);
  }
  ChangedRows rows = ChangedRows::none();
  rows.add(300, 380);
  return rows;
}

// A whole 1920×1080 picture made ready for the software encoder (everything but the encoding):
// arg 0 the target (0: 1920×1080, 1: 1766×994, 2: 1280×720, 3: 852×480); arg 1 the path (0: the
// source converted at its size and its planes scaled, 1: BGRA scaled in bands, then converted at
// the target's size); arg 2 the number of scalers, so of bands at most. Wall and process CPU time
// per picture; run it pinned to the cores it is meant for (taskset).
void BM_SoftwarePicture(benchmark::State& state) {
  static constexpr std::uint32_t targets[][2] = {{1920, 1080}, {1766, 994}, {1280, 720}, {852, 480}};
  const std::uint32_t sw = 1920, sh = 1080;
  const std::uint32_t dw = targets[state.range(0)][0], dh = targets[state.range(0)][1];
  CapturedFrame picture;
  fill_screen_picture(picture, sw, sh);
  ActiveEncoder a;
  a.encoder = std::make_unique<ConvertingEncoder>(dw, dh, state.range(1) == 0);
  for (int i = 0; i < state.range(2); ++i) a.scalers.push_back(std::make_unique<Scaler>());
  for (auto _ : state) {
    auto r = prepare_frame(a, picture, false);
    if (!r) state.SkipWithError("preparation failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SoftwarePicture)
    ->ArgsProduct({{0, 1, 2, 3}, {0}, {1}})
    ->ArgsProduct({{1, 2, 3}, {1}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Typing on a flat 1280×720 screen: one 8×14 character cell changes per picture, prepared and
// encoded as the pipeline does it, with the console at the screen's size (arg 0 = 0) or a few
// rows smaller (1268×714, every changed band scaled); arg 1: 2 encodes with OpenH264, 1 stops
// after preparing its planes, 0 after preparing BGRA pixels (as for a hardware encoder). Arg 2
// = 1: the whole picture changes every time (scrolling, motion), 2: the latency benchmarks'
// marker flips instead of a cell being typed, 3: nothing changes. Arg 3 = 1: a 1920×1080 screen,
// scaled to the console window's view of 1766×994.
void BM_TypedPicture(benchmark::State& state) {
  const bool hd = state.range(3) != 0;
  const std::uint32_t sw = hd ? 1920 : 1280, sh = hd ? 1080 : 720;
  const bool scaled = state.range(0) != 0, whole = state.range(2) == 1, marker = state.range(2) == 2;
  const auto encoder = state.range(1);
  const std::uint32_t dw = scaled ? (hd ? 1766 : 1268) : sw, dh = scaled ? (hd ? 994 : 714) : sh;
  CapturedFrame picture;
  picture.width = sw;
  picture.height = sh;
  auto pixels = std::make_unique<HeapPixels>(std::size_t{sw} * sh * 4);
  std::uint8_t* px = pixels->data();
  std::fill(px, px + pixels->size(), std::uint8_t{0xC8});
  picture.fill(std::move(pixels));
  ActiveEncoder a;
  if (encoder == 2) {
    a.encoder = std::move(*OpenH264Encoder::create(
        dw, dh, 30, 4000, scaled ? OpenH264Encoder::Content::Scaled : OpenH264Encoder::Content::Screen));
  } else if (encoder == 1) {
    a.encoder = std::make_unique<NullPlaneEncoder>(dw, dh);
  } else {
    a.encoder = std::make_unique<NullEncoder>(dw, dh);
  }
  a.scalers.push_back(std::make_unique<Scaler>());
  (void)prepare_frame(a, picture, true);
  std::uint32_t cell = 0;
  for (auto _ : state) {
    ChangedRows changed = ChangedRows::none();
    if (state.range(2) == 3) {
      // Nothing changes: what a repeat of the last picture costs.
    } else if (marker) {
      changed = flip_marker(px, sw, ++cell);
    } else {
      const std::uint32_t col = cell % 50, row = cell / 50 % 30, x0 = 8 + col * 10, y0 = 8 + row * 18;
      ++cell;
      for (std::uint32_t y = y0; y < y0 + 14; ++y) {
        std::fill(px + (std::size_t{y} * sw + x0) * 4, px + (std::size_t{y} * sw + x0 + 8) * 4,
                  static_cast<std::uint8_t>(0x30 + cell % 5 * 0x10));
      }
      changed.add(y0, y0 + 14);
    }
    benchmark::DoNotOptimize(prepare_frame(a, picture, false, whole ? ChangedRows::all() : changed));
  }
}
BENCHMARK(BM_TypedPicture)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// A terminal scrolling: text-like lines (8×16 cells of dark strokes on a light ground) move up by
// arg 1 lines of 16 pixels per picture (0: the text stays, the latency marker flips) on a 1920×1080 screen, prepared and encoded with OpenH264 as
// the pipeline does it, at the screen's size (arg 0 = 0) or scaled to the console window's view of
// 1766×994 (arg 0 = 1). Arg 2 = 1 keeps the screen-content search on scaled pictures too (how
// they were encoded before). Wall time per picture; the encoded bytes per picture as a counter.
void BM_ScrollingPicture(benchmark::State& state) {
  const std::uint32_t sw = 1920, sh = 1080, line = 16;
  const bool scaled = state.range(0) != 0;
  const std::uint32_t step = static_cast<std::uint32_t>(state.range(1)) * line;
  const std::uint32_t dw = scaled ? 1766 : sw, dh = scaled ? 994 : sh;
  // The document: 600 lines, shown again from the top once scrolled through.
  const std::uint32_t doc_h = 600 * line;
  std::vector<std::uint8_t> doc(std::size_t{sw} * doc_h * 4, 0xF0);
  std::mt19937 rng(7);
  for (std::uint32_t l = 0; l < doc_h / line; ++l) {
    const std::uint32_t cols = 40 + rng() % 190;
    for (std::uint32_t c = 0; c < cols; ++c) {
      if (rng() % 6 == 0) continue;
      const std::uint32_t glyph = rng();
      for (std::uint32_t gy = 3; gy < 14; ++gy) {
        for (std::uint32_t gx = 1; gx < 7; ++gx) {
          if (((glyph >> ((gy * 7 + gx) % 31)) & 1) == 0) continue;
          std::uint8_t* p = &doc[((std::size_t{l} * line + gy) * sw + c * 8 + gx) * 4];
          p[0] = p[1] = p[2] = 0x20;
        }
      }
    }
  }
  CapturedFrame picture;
  picture.width = sw;
  picture.height = sh;
  auto pixels = std::make_unique<HeapPixels>(std::size_t{sw} * sh * 4);
  std::uint8_t* px = pixels->data();
  picture.fill(std::move(pixels));
  std::uint32_t top = 0;
  auto show = [&] {
    for (std::uint32_t y = 0; y < sh; ++y) {
      std::memcpy(px + std::size_t{y} * sw * 4, &doc[std::size_t{(top + y) % doc_h} * sw * 4], std::size_t{sw} * 4);
    }
  };
  const auto content = scaled && state.range(2) == 0 ? OpenH264Encoder::Content::Scaled : OpenH264Encoder::Content::Screen;
  ActiveEncoder a;
  a.encoder = std::move(*OpenH264Encoder::create(dw, dh, 30, 4000, content));
  a.scalers.push_back(std::make_unique<Scaler>());
  show();
  (void)prepare_frame(a, picture, true);
  std::size_t bytes = 0;
  std::uint32_t flips = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ChangedRows changed = ChangedRows::all();
    if (step == 0) {
      // The latency marker flipping on the still text.
      changed = flip_marker(px, sw, ++flips);
    } else {
      top += step;
      show();
    }
    state.ResumeTiming();
    auto r = prepare_frame(a, picture, false, changed);
    if (!r) state.SkipWithError("preparation failed");
    else if (*r) bytes += (*r)->data.size();
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ScrollingPicture)
    ->ArgsProduct({{0}, {0, 1, 3}, {0}})
    ->ArgsProduct({{1}, {0, 1, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
