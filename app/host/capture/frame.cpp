/*
 * Keeps a picture's changed rows as a short band list and hands out a frame's pixels, copying them
 * from the GPU on first demand. Single bands, unions and clipping all go through the same add,
 * which keeps the list sorted and disjoint. frame_pixels looks for filled pixels before taking the
 * lock and again under it, so one successful read-back serves the callers that waited.
 */
#include "app/host/capture/frame.h"

#include <algorithm>

namespace tessary::app::host {

void ChangedRows::add(std::uint32_t begin, std::uint32_t end) {
  if (all_ || begin >= end) return;
  auto at = std::lower_bound(bands_.begin(), bands_.end(), Band{begin, end});
  at = bands_.insert(at, Band{begin, end});
  // Join the new band with every neighbour it touches or overlaps.
  if (at != bands_.begin() && std::prev(at)->second >= at->first) {
    --at;
    at->second = std::max(at->second, std::next(at)->second);
    bands_.erase(std::next(at));
  }
  // The grown band can swallow several later ones: adding [1, 9) to [0, 2) [4, 6) [8, 10) first
  // gives [0, 9), then absorbs both others and ends as [0, 10).
  while (std::next(at) != bands_.end() && std::next(at)->first <= at->second) {
    at->second = std::max(at->second, std::next(at)->second);
    bands_.erase(std::next(at));
  }
  // One add lengthens the list by at most one band, so a single merge restores the limit. The rows
  // in the closed gap count as changed from then on.
  if (bands_.size() > kMaxBands) {
    std::size_t best = 0;
    for (std::size_t i = 1; i + 1 < bands_.size(); ++i) {
      if (bands_[i + 1].first - bands_[i].second < bands_[best + 1].first - bands_[best].second) best = i;
    }
    bands_[best].second = bands_[best + 1].second;
    bands_.erase(bands_.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
}

void ChangedRows::add(const ChangedRows& other) {
  if (all_) return;
  if (other.all_) {
    all_ = true;
    bands_.clear();
    return;
  }
  for (const Band& b : other.bands_) add(b.first, b.second);
}

ChangedRows ChangedRows::clipped(std::uint32_t limit) const {
  if (all_) return all();
  ChangedRows out = none();
  // A band that starts at or past the limit comes out empty or reversed, and add ignores it.
  for (const Band& b : bands_) out.add(b.first, std::min(b.second, limit));
  return out;
}

std::uint64_t ChangedRows::count(std::uint32_t limit) const {
  if (all_) return limit;
  std::uint64_t n = 0;
  for (const Band& b : bands_) n += std::min(b.second, limit) - std::min(b.first, limit);
  return n;
}

Result<std::span<const std::uint8_t>> frame_pixels(CapturedFrame& frame) {
  if (frame.has_pixels()) return frame.pixels();
  if (!frame.gpu) return fail("the frame has no pixels");
  std::lock_guard lock(frame.lock);
  if (frame.has_pixels()) return frame.pixels();  // another pipeline read it back meanwhile
  std::unique_ptr<PixelBuffer> dst = std::move(frame.spare);
  std::size_t need = std::size_t{frame.width} * frame.height * 4;
  auto* heap = dynamic_cast<HeapPixels*>(dst.get());
  if (!heap) {
    dst = std::make_unique<HeapPixels>(need);
  } else {
    heap->resize(need);
  }
  const GpuPart& g = *frame.gpu;
  auto r = g.device->read_back(g.texture.get(), g.tex_width, g.tex_height, g.rotation,
                               std::span<std::uint8_t>(dst->data(), dst->size()));
  if (!r) {
    // The buffer is kept for the next attempt; the slot is still empty, so a later call tries the
    // read-back again.
    frame.spare = std::move(dst);
    return fail(std::move(r.error()).context("reading the frame back from the GPU"));
  }
  frame.fill(std::move(dst));
  return frame.pixels();
}

}  // namespace tessary::app::host
