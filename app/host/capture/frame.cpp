#include "app/host/capture/frame.h"

namespace tessary::app::host {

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
    frame.spare = std::move(dst);
    return fail(std::move(r.error()).context("reading the frame back from the GPU"));
  }
  frame.fill(std::move(dst));
  return frame.pixels();
}

}  // namespace tessary::app::host
