#include "app/host/encoder/swscale.h"

#include <array>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace tessary::app::host {
namespace {

void keep_buffer(void*, std::uint8_t*) {}  // the pictures belong to the caller

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Points `f` at caller-owned packed BGRA rows, wrapped in a buffer reference the scaler may
// hold (it wants reference-counted frames) that never frees them.
bool wrap(AVFrame* f, std::uint8_t* data, std::size_t size, std::uint32_t w, std::uint32_t h) {
  av_frame_unref(f);
  f->format = AV_PIX_FMT_BGRA;
  f->width = static_cast<int>(w);
  f->height = static_cast<int>(h);
  f->data[0] = data;
  f->linesize[0] = static_cast<int>(w * 4);
  f->buf[0] = av_buffer_create(data, size, keep_buffer, nullptr, 0);
  return f->buf[0] != nullptr;
}

}  // namespace

Scaler::~Scaler() {
  sws_freeContext(ctx_);
  av_frame_free(&src_);
  av_frame_free(&dst_);
}

Status Scaler::scale(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh, std::span<std::uint8_t> dst,
                     std::uint32_t dw, std::uint32_t dh, std::uint32_t first_row, std::uint32_t rows) {
  if (src.size() < std::size_t{sw} * sh * 4) return failf("invalid source image: {} bytes for {}x{}", src.size(), sw, sh);
  if (dst.size() < std::size_t{dw} * dh * 4 || first_row + rows > dh) {
    return failf("invalid target image: {} bytes for {}x{}, rows {}..{}", dst.size(), dw, dh, first_row, first_row + rows);
  }
  if (rows == 0) return {};
  // The library's cached-context call compares the flags it was given with those the context
  // ended up with, which it widens for packed pixels, and so builds a new context (its filter
  // tables, a few hundred microseconds) on every call: the sizes decide here instead.
  const std::array<std::uint32_t, 4> sizes{sw, sh, dw, dh};
  if (!ctx_ || sizes != sizes_) {
    sws_freeContext(ctx_);
    ctx_ = sws_getContext(static_cast<int>(sw), static_cast<int>(sh), AV_PIX_FMT_BGRA, static_cast<int>(dw),
                          static_cast<int>(dh), AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr,
                          std::array<double, 2>{0.0, 0.5}.data());
    if (!ctx_) return fail("scaling failed: can't set up the scaler");
    sizes_ = sizes;
  }
  if (!src_) src_ = av_frame_alloc();
  if (!dst_) dst_ = av_frame_alloc();
  if (!src_ || !dst_) return fail("scaling failed: out of memory");
  if (!wrap(src_, const_cast<std::uint8_t*>(src.data()), src.size(), sw, sh) ||
      !wrap(dst_, dst.data(), dst.size(), dw, dh)) {
    return fail("scaling failed: out of memory");
  }
  int r = sws_frame_start(ctx_, dst_, src_);
  if (r >= 0) r = sws_send_slice(ctx_, 0, sh);
  if (r >= 0) r = sws_receive_slice(ctx_, first_row, rows);
  sws_frame_end(ctx_);
  av_frame_unref(src_);
  av_frame_unref(dst_);
  if (r < 0) return failf("scaling failed: {}", av_text(r));
  return {};
}

}  // namespace tessary::app::host
