#include "app/host/encoder/prepare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "app/host/encoder/bt709.h"
#include "app/host/encoder/selection.h"
#include "app/host/encoder/swscale.h"
#include "base/rt/thread.h"

namespace tessary::app::host {

ScalingPlan scaling_plan(std::uint32_t out_w, std::uint32_t out_h, std::uint32_t src_h, std::size_t scalers) {
  ScalingPlan p;
  p.parts = static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(scalers, out_h / 128)));
  p.rows = (out_h + p.parts - 1) / p.parts;
  p.chunk = std::size_t{out_w} * p.rows * 4;
  p.ratio = out_h ? static_cast<double>(src_h) / out_h : 1.0;
  return p;
}

unsigned scaling_thread_count_for(unsigned n) {
  if (n <= 1) return 1;
  return std::max(1u, std::min(n / 2, 4u));
}

unsigned scaling_thread_count() {
  static const unsigned n = scaling_thread_count_for(std::thread::hardware_concurrency());
  return n;
}

ChangedRows scaled_rows(const ChangedRows& changed, std::uint32_t src_h, std::uint32_t out_h) {
  if (changed.everything() || src_h == 0 || out_h == 0) return ChangedRows::all();
  const double ratio = static_cast<double>(src_h) / out_h;
  // The cubic filter reads two source rows each side, stretched by the ratio when shrinking;
  // twice that and a few rows more cover the scaler's rounding of filter positions.
  const double reach = 4.0 * std::max(ratio, 1.0) + 4.0;
  ChangedRows out = ChangedRows::none();
  for (const auto& [begin, end] : changed.bands()) {
    const double first = std::floor((begin - reach) / ratio);
    const double last = std::ceil((end + reach) / ratio) + 1;
    out.add(static_cast<std::uint32_t>(std::clamp(first, 0.0, double(out_h))),
            static_cast<std::uint32_t>(std::clamp(last, 0.0, double(out_h))));
  }
  return out;
}

namespace {

// The output rows of an I420 scale that source rows `changed` reach, through the luma plane and
// through the chroma plane (half the rows, the same filter), in whole row pairs.
ChangedRows scaled_plane_rows(const ChangedRows& changed, std::uint32_t src_h, std::uint32_t out_h) {
  ChangedRows luma = scaled_rows(changed, src_h, out_h);
  if (luma.everything()) return luma;
  ChangedRows source_pairs = ChangedRows::none();
  for (const auto& [begin, end] : changed.bands()) source_pairs.add(begin / 2, (end + 1) / 2);
  const ChangedRows chroma = scaled_rows(source_pairs, (src_h + 1) / 2, (out_h + 1) / 2);
  if (chroma.everything()) return chroma;
  ChangedRows out = ChangedRows::none();
  for (const auto& [begin, end] : luma.bands()) out.add(begin & ~1u, std::min(out_h, (end + 1) & ~1u));
  for (const auto& [begin, end] : chroma.bands()) out.add(begin * 2, std::min(out_h, end * 2));
  return out;
}

// A software encoder's picture: the source converted to I420 at its own size (the rows that
// changed), its planes scaled into the encoder's (the rows those reach). Scaling planes costs
// about a tenth of scaling BGRA pixels, whose packed form the library scales through a slow path.
EncodeResult scale_planes(ActiveEncoder& a, std::span<const std::uint8_t> pixels, std::uint32_t w, std::uint32_t h,
                          const std::array<std::span<std::uint8_t>, 3>& out, bool keyframe, const ChangedRows& changed) {
  const std::uint32_t out_w = a.encoder->info().width, out_h = a.encoder->info().height;
  const std::size_t luma = std::size_t{w} * h, chroma = ((std::size_t{w} + 1) / 2) * ((std::size_t{h} + 1) / 2);
  // Spare bytes after the planes: the scaler's vector loads may read past a row's end.
  a.source_planes.resize(luma + 2 * chroma + 64);
  std::uint8_t* p = a.source_planes.data();
  const std::array<std::span<std::uint8_t>, 3> src{std::span(p, luma), std::span(p + luma, chroma),
                                                   std::span(p + luma + chroma, chroma)};
  const bool ready = std::exchange(a.planes_ready, false);
  const ChangedRows rows = ready ? changed : ChangedRows::all();
  if (auto s = bgra_to_i420(pixels, w, h, src[0], src[1], src[2], rows); !s) {
    return fail(std::move(s.error()).context("color conversion failed"));
  }
  const I420View view{src[0], src[1], src[2]};
  ChangedRows reached = rows.everything() ? rows : scaled_plane_rows(rows, h, out_h);
  if (reached.everything() || reached.count(out_h) * 2 >= out_h) {
    reached = ChangedRows::all();
    if (auto s = a.scalers[0]->scale_i420(view, w, h, out, out_w, out_h, 0, out_h); !s) return fail(std::move(s.error()));
  } else {
    for (const auto& [begin, end] : reached.bands()) {
      if (auto s = a.scalers[0]->scale_i420(view, w, h, out, out_w, out_h, begin, end - begin); !s) {
        return fail(std::move(s.error()));
      }
    }
  }
  a.planes_ready = true;
  return a.encoder->encode_input_planes(keyframe);
}

}  // namespace

EncodeResult prepare_frame(ActiveEncoder& a, CapturedFrame& picture, bool keyframe, const ChangedRows& changed) {
  if (a.gpu && picture.gpu) return a.encoder->encode_texture(picture, keyframe);
  const std::uint32_t out_w = a.encoder->info().width, out_h = a.encoder->info().height;
  auto pixels = frame_pixels(picture);
  if (!pixels) return fail(std::move(pixels.error()));
  const std::uint32_t w = picture.width, h = picture.height;
  const std::size_t src_need = std::size_t{w} * h * 4;

  // Sizes that only lost an odd last column or row are copied, never resampled.
  if (!needs_scaling(picture, {out_w, out_h})) {
    if (pixels->size() < src_need) return failf("invalid source image: {} bytes for {}x{}", pixels->size(), w, h);
    if (w == out_w) {
      a.encoder->next_changes(changed);
      return a.encoder->encode(pixels->first(std::size_t{out_w} * out_h * 4), keyframe);
    }
    const ChangedRows rows = a.buffer_ready ? changed.clipped(out_h) : ChangedRows::all();
    a.buffer.resize(std::size_t{out_w} * out_h * 4);
    auto copy = [&](std::uint32_t begin, std::uint32_t end) {
      for (std::uint32_t row = begin; row < end; ++row) {
        std::memcpy(a.buffer.data() + std::size_t{row} * out_w * 4, pixels->data() + std::size_t{row} * w * 4,
                    std::size_t{out_w} * 4);
      }
    };
    if (rows.everything()) {
      copy(0, out_h);
    } else {
      for (const auto& [begin, end] : rows.bands()) copy(begin, end);
    }
    a.buffer_ready = true;
    a.encoder->next_changes(rows);
    return a.encoder->encode(a.buffer, keyframe);
  }

  if (pixels->size() < src_need) return failf("invalid source image: {} bytes for {}x{}", pixels->size(), w, h);
  if (a.scalers.empty()) a.scalers.push_back(std::make_unique<Scaler>());
  if (auto planes = a.encoder->input_planes()) return scale_planes(a, *pixels, w, h, *planes, keyframe, changed);
  a.buffer.resize(std::size_t{out_w} * out_h * 4);
  const bool ready = std::exchange(a.buffer_ready, false);
  if (ready && !changed.everything()) {
    // A small change is scaled again on this thread, band by band, into the kept picture.
    ChangedRows rows = scaled_rows(changed, h, out_h);
    if (rows.count(out_h) * 2 < out_h) {
      for (const auto& [begin, end] : rows.bands()) {
        if (auto s = a.scalers[0]->scale(*pixels, w, h, a.buffer, out_w, out_h, begin, end - begin); !s) {
          return fail(std::move(s.error()));
        }
      }
      a.buffer_ready = true;
      a.encoder->next_changes(rows);
      return a.encoder->encode(a.buffer, keyframe);
    }
  }
  ScalingPlan plan = scaling_plan(out_w, out_h, h, a.scalers.size());
  auto band = [&](std::uint32_t i) {
    std::uint32_t first = i * plan.rows;
    std::uint32_t rows = std::min(plan.rows, out_h - std::min(first, out_h));
    return a.scalers[i]->scale(*pixels, w, h, a.buffer, out_w, out_h, first, rows);
  };
  std::vector<Status> results(plan.parts);
  std::vector<bool> crashed(plan.parts, false);
  {
    std::vector<std::jthread> workers;
    for (std::uint32_t i = 1; i < plan.parts; ++i) {
      workers.emplace_back([&, i] {
        rt::apply_current_thread_priority(rt::ThreadPriority::High);
        try {
          results[i] = band(i);
        } catch (...) {
          crashed[i] = true;
        }
      });
    }
    results[0] = band(0);
  }
  for (std::uint32_t i = 1; i < plan.parts; ++i) {
    if (crashed[i]) return fail("a scaling thread panicked");
  }
  for (std::uint32_t i = 1; i < plan.parts; ++i) {
    if (!results[i]) return fail(std::move(results[i].error()));
  }
  if (!results[0]) return fail(std::move(results[0].error()));
  a.buffer_ready = true;
  return a.encoder->encode(a.buffer, keyframe);
}

}  // namespace tessary::app::host
