/*
 * Stands in for a graphics device and builds captured pictures for tests, either as a fake texture
 * on a FakeGpu or as plain heap memory. A texture pointer is really a byte vector, which read_back
 * copies out.
 */
#pragma once
// A GPU device double: textures are plain byte vectors; read-backs are counted.

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "app/host/capture/frame.h"

namespace tessary::app::host::testing {

class FakeGpu final : public GpuDevice {
 public:
  explicit FakeGpu(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const override { return id_; }
  // `texture` must point to a byte vector such as gpu_picture makes, since the cast can't check
  // it. Size and index are ignored; only the byte count has to match.
  Status read_back(const void* texture, std::uint32_t, std::uint32_t, std::uint8_t, std::span<std::uint8_t> dst) override {
    // Counted before the size check, so failed read-backs count too.
    read_backs.fetch_add(1);
    const auto* bytes = static_cast<const std::vector<std::uint8_t>*>(texture);
    if (bytes->size() != dst.size()) return fail("Map");
    std::memcpy(dst.data(), bytes->data(), dst.size());
    return {};
  }
  std::atomic<int> read_backs{0};

 private:
  std::uint64_t id_;
};

// A picture on `gpu` whose texture holds `fill` bytes.
inline std::shared_ptr<CapturedFrame> gpu_picture(std::shared_ptr<FakeGpu> gpu, std::uint32_t w, std::uint32_t h,
                                                  std::uint8_t fill) {
  auto f = std::make_shared<CapturedFrame>();
  f->width = w;
  f->height = h;
  auto tex = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4, fill);
  // The picture shares ownership of both device and texture.
  f->gpu = GpuPart{std::move(gpu), tex, w, h, 0};
  return f;
}

inline std::shared_ptr<CapturedFrame> memory_picture(std::uint32_t w, std::uint32_t h,
                                                     const std::vector<std::uint8_t>& bytes) {
  auto f = std::make_shared<CapturedFrame>();
  f->width = w;
  f->height = h;
  auto buf = std::make_unique<HeapPixels>(bytes.size());
  std::memcpy(buf->data(), bytes.data(), bytes.size());
  f->fill(std::move(buf));
  return f;
}

}  // namespace tessary::app::host::testing
