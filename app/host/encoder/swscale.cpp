#include "app/host/encoder/swscale.h"

#include <array>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace tessary::app::host {
namespace {

using Plane = Scaler::Plane;

void keep_buffer(void*, std::uint8_t*) {}  // the pictures belong to the caller

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Points `f` at caller-owned planes, each wrapped in a buffer reference the scaler may hold
// (it wants reference-counted frames) that never frees them.
bool wrap(AVFrame* f, AVPixelFormat format, std::uint32_t w, std::uint32_t h, std::span<const Plane> planes) {
  av_frame_unref(f);
  f->format = format;
  f->width = static_cast<int>(w);
  f->height = static_cast<int>(h);
  for (std::size_t i = 0; i < planes.size(); ++i) {
    f->data[i] = planes[i].data;
    f->linesize[i] = static_cast<int>(planes[i].stride);
    f->buf[i] = av_buffer_create(planes[i].data, planes[i].size, keep_buffer, nullptr, 0);
    if (!f->buf[i]) return false;
  }
  return true;
}

}  // namespace

bool Scaler::luma_offset_halved() {
  // Where this library writes rows [4, 8) of a 16×16 to 8×8 scale of flat planes.
  static const bool halved = [] {
    // Strides of 64 and spare rows, as for real pictures (the stores run past a row's end).
    std::vector<std::uint8_t> src(64 * 17 * 3, 100), dst(64 * 9 * 3, 0);
    SwsContext* c = sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 8, 8, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                   nullptr);
    AVFrame* in = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    bool moved = false;
    const Plane pin[] = {{src.data(), 64 * 17, 64}, {src.data() + 64 * 17, 64 * 17, 64},
                         {src.data() + 64 * 34, 64 * 17, 64}};
    const Plane pout[] = {{dst.data(), 64 * 9, 64}, {dst.data() + 64 * 9, 64 * 9, 64}, {dst.data() + 64 * 18, 64 * 9, 64}};
    if (c && in && out && wrap(in, AV_PIX_FMT_YUV420P, 16, 16, pin) && wrap(out, AV_PIX_FMT_YUV420P, 8, 8, pout)) {
      int r = sws_frame_start(c, out, in);
      if (r >= 0) r = sws_send_slice(c, 0, 16);
      if (r >= 0) r = sws_receive_slice(c, 4, 4);
      sws_frame_end(c);
      moved = r >= 0 && dst[2 * 64] != 0 && dst[7 * 64] == 0;
    }
    av_frame_free(&in);
    av_frame_free(&out);
    sws_freeContext(c);
    return moved;
  }();
  return halved;
}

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
  const Plane in[] = {{const_cast<std::uint8_t*>(src.data()), src.size(), std::size_t{sw} * 4}};
  const Plane out[] = {{dst.data(), dst.size(), std::size_t{dw} * 4}};
  return run(AV_PIX_FMT_BGRA, sw, sh, in, dw, dh, out, first_row, rows);
}

Status Scaler::scale_i420(const I420View& src, std::uint32_t sw, std::uint32_t sh, const I420Planes& dst,
                          std::uint32_t dw, std::uint32_t dh, std::uint32_t first_row, std::uint32_t rows) {
  const std::size_t scw = (std::size_t{sw} + 1) / 2, sch = (std::size_t{sh} + 1) / 2;
  const std::size_t dcw = (std::size_t{dw} + 1) / 2, dch = (std::size_t{dh} + 1) / 2;
  if (src[0].size() < std::size_t{sw} * sh || src[1].size() < scw * sch || src[2].size() < scw * sch) {
    return failf("invalid source planes for {}x{}", sw, sh);
  }
  const bool aligned = first_row % 2 == 0 && (rows % 2 == 0 || first_row + rows == dh);
  if (dst[0].size() < std::size_t{dw} * dh || dst[1].size() < dcw * dch || dst[2].size() < dcw * dch ||
      first_row + rows > dh || !aligned) {
    return failf("invalid target planes for {}x{}, rows {}..{}", dw, dh, first_row, first_row + rows);
  }
  // The library stores whole vector registers at a row's end, past it when the width isn't a
  // multiple of them: it writes into rows of a padded stride with a spare row each, and the
  // band is copied out from there.
  const std::size_t strides[3] = {(std::size_t{dw} + 63) & ~std::size_t{63}, (dcw + 63) & ~std::size_t{63},
                                  (dcw + 63) & ~std::size_t{63}};
  const std::size_t heights[3] = {std::size_t{dh} + 1, dch + 1, dch + 1};
  padded_.resize(strides[0] * heights[0] + 2 * strides[1] * heights[1]);
  Plane in[3], out[3];
  std::uint8_t* at = padded_.data();
  for (int i = 0; i < 3; ++i) {
    in[i] = {const_cast<std::uint8_t*>(src[i].data()), src[i].size(), i == 0 ? std::size_t{sw} : scw};
    out[i] = {at, strides[i] * heights[i], strides[i]};
    at += strides[i] * heights[i];
  }
  if (auto s = run(AV_PIX_FMT_YUV420P, sw, sh, in, dw, dh, out, first_row, rows); !s) return s;
  for (int i = 0; i < 3; ++i) {
    const std::size_t width = i == 0 ? dw : dcw;
    const std::uint32_t begin = i == 0 ? first_row : first_row / 2, end = i == 0 ? first_row + rows : (first_row + rows + 1) / 2;
    for (std::uint32_t row = begin; row < end; ++row) {
      std::memcpy(dst[i].data() + row * width, out[i].data + row * out[i].stride, width);
    }
  }
  return {};
}

Status Scaler::run(int format, std::uint32_t sw, std::uint32_t sh, std::span<const Plane> in, std::uint32_t dw,
                   std::uint32_t dh, std::span<const Plane> out, std::uint32_t first_row, std::uint32_t rows) {
  if (rows == 0) return {};
  // The library's cached-context call compares the flags it was given with those the context
  // ended up with, which it widens for packed pixels, and so builds a new context (its filter
  // tables, a few hundred microseconds) on every call: the sizes decide here instead.
  const std::array<std::uint32_t, 5> key{static_cast<std::uint32_t>(format), sw, sh, dw, dh};
  if (!ctx_ || key != key_) {
    sws_freeContext(ctx_);
    const auto f = static_cast<AVPixelFormat>(format);
    ctx_ = sws_getContext(static_cast<int>(sw), static_cast<int>(sh), f, static_cast<int>(dw), static_cast<int>(dh), f,
                          SWS_BICUBIC, nullptr, nullptr, std::array<double, 2>{0.0, 0.5}.data());
    if (!ctx_) return fail("scaling failed: can't set up the scaler");
    key_ = key;
  }
  if (!src_) src_ = av_frame_alloc();
  if (!dst_) dst_ = av_frame_alloc();
  if (!src_ || !dst_) return fail("scaling failed: out of memory");
  const auto f = static_cast<AVPixelFormat>(format);
  if (!wrap(src_, f, sw, sh, in) || !wrap(dst_, f, dw, dh, out)) {
    av_frame_unref(src_);
    av_frame_unref(dst_);
    return fail("scaling failed: out of memory");
  }
  // Some builds of the library move the luma plane of a band by the chroma rows' offset (half
  // the band's first row for I420); the band's first luma row is moved back where it belongs.
  if (format == AV_PIX_FMT_YUV420P && luma_offset_halved()) {
    dst_->data[0] += std::ptrdiff_t{dst_->linesize[0]} * (first_row - first_row / 2);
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
