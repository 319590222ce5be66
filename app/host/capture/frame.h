#pragma once
// A captured picture: capture time, upright size, write-once BGRA pixels and an optional GPU
// part. Frames are pooled by the capture thread and shared with every pipeline that encodes
// them; a frame is reused only when the pool holds its last reference.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tessary::app::host {

// The rows of a picture that may differ from an earlier picture of the same screen: sorted,
// disjoint [begin, end) bands, or every row when that isn't known. Preparing and converting a
// picture redo only these rows, and a repeat of the same picture none.
class ChangedRows {
 public:
  using Band = std::pair<std::uint32_t, std::uint32_t>;
  // Past this many bands the two closest merge: a few more rows cost less than a long list.
  static constexpr std::size_t kMaxBands = 16;

  static ChangedRows all() { return ChangedRows(true); }
  static ChangedRows none() { return ChangedRows(false); }

  bool everything() const { return all_; }
  bool nothing() const { return !all_ && bands_.empty(); }
  const std::vector<Band>& bands() const { return bands_; }

  void add(std::uint32_t begin, std::uint32_t end);
  void add(const ChangedRows& other);
  // The bands cut to [0, limit); every row stays every row.
  ChangedRows clipped(std::uint32_t limit) const;
  // Rows counted up to `limit` (every row counts `limit`).
  std::uint64_t count(std::uint32_t limit) const;

 private:
  explicit ChangedRows(bool all) : all_(all) {}
  bool all_;
  std::vector<Band> bands_;
};

// Pixel storage. Back ends may hand out memory the display server writes into directly.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  virtual std::uint8_t* data() = 0;
  virtual std::size_t size() const = 0;
};

class HeapPixels final : public PixelBuffer {
 public:
  explicit HeapPixels(std::size_t n = 0) : bytes_(n) {}
  std::uint8_t* data() override { return bytes_.data(); }
  std::size_t size() const override { return bytes_.size(); }
  void resize(std::size_t n) { bytes_.resize(n); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A device whose textures can hold pictures. No back end on this platform produces one; the
// interface keeps what depends on it (encoder fit, texture path, read-back) in one shape.
class GpuDevice {
 public:
  virtual ~GpuDevice() = default;
  virtual std::uint64_t id() const = 0;
  // Copies `texture` (tex_w × tex_h as captured) into `dst` upright, rows packed.
  virtual Status read_back(const void* texture, std::uint32_t tex_w, std::uint32_t tex_h, std::uint8_t rotation,
                           std::span<std::uint8_t> dst) = 0;
};

struct GpuPart {
  std::shared_ptr<GpuDevice> device;
  std::shared_ptr<void> texture;
  std::uint32_t tex_width = 0;
  std::uint32_t tex_height = 0;
  std::uint8_t rotation = 0;  // 0 upright, 1 quarter turn, 2 half, 3 three quarters
};

class CapturedFrame {
 public:
  using Clock = std::chrono::steady_clock;

  Clock::time_point time{};
  std::uint32_t width = 0;   // upright
  std::uint32_t height = 0;
  std::optional<GpuPart> gpu;

  // The pixels once filled; empty before.
  std::span<const std::uint8_t> pixels() const {
    PixelBuffer* p = ready_.load(std::memory_order_acquire);
    return p ? std::span<const std::uint8_t>(p->data(), p->size()) : std::span<const std::uint8_t>();
  }
  bool has_pixels() const { return ready_.load(std::memory_order_acquire) != nullptr; }

  // Fills the write-once slot. Callers hold `lock` or own the frame alone.
  void fill(std::unique_ptr<PixelBuffer> pixels) {
    pixels_ = std::move(pixels);
    ready_.store(pixels_.get(), std::memory_order_release);
  }
  // Recycling a free frame: its pixels become the spare buffer and the slot empties.
  void recycle() {
    if (pixels_) {
      ready_.store(nullptr, std::memory_order_relaxed);
      spare = std::move(pixels_);
    }
  }

  // Serialises the read-back of a GPU picture; guards `spare`.
  std::mutex lock;
  std::unique_ptr<PixelBuffer> spare;

 private:
  std::unique_ptr<PixelBuffer> pixels_;
  std::atomic<PixelBuffer*> ready_{nullptr};
};

// Fills a GPU picture's pixels once, however many pipelines ask (the frame lock serialises
// them); a picture in memory is returned as it is. "the frame has no pixels" when there is
// neither.
Result<std::span<const std::uint8_t>> frame_pixels(CapturedFrame& frame);

}  // namespace tessary::app::host
