/*
 * Turns pointer pictures of several pixel layouts into RGBA cursor shapes whose hot spot lies
 * inside the picture. Both converters check the sizes before they allocate or read pixels.
 * convert_x_cursor divides the alpha out and passes B, G, R, A bytes to convert_pointer_shape,
 * which swaps the colours and clamps the hot spot. That function works in two passes: the first
 * writes the settled pixels and marks the inverting ones, the second draws the marked ones with
 * their outline.
 */
#include "app/host/capture/pointer.h"

#include <algorithm>
#include <vector>

namespace tessary::app::host {
namespace {

constexpr std::uint64_t kMaxSide = 256;

// `side` must be at least 1, or the upper bound would fall below the lower one, which std::clamp
// doesn't allow. With side 32, 40 becomes 31 and -3 becomes 0.
std::uint16_t clamp_hot(std::int64_t v, std::uint64_t side) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(side) - 1));
}

}  // namespace

std::optional<proto::CursorShape> convert_pointer_shape(PointerShapeType type, std::uint64_t width,
                                                        std::uint64_t height, std::uint64_t pitch, std::int64_t hot_x,
                                                        std::int64_t hot_y, std::span<const std::uint8_t> buffer) {
  bool mono = type == PointerShapeType::Monochrome;
  std::uint64_t h = mono ? height / 2 : height;
  // These bounds also keep the products below small: `need` is at most 2^20 * 256 * 2 = 2^29.
  if (width < 1 || width > kMaxSide || h < 1 || h > kMaxSide || pitch > (1u << 20)) return std::nullopt;
  std::uint64_t need = pitch * h * (mono ? 2 : 1);
  std::uint64_t row_bytes = mono ? (width + 7) / 8 : width * 4;
  if (pitch < row_bytes || buffer.size() < need) return std::nullopt;

  std::size_t w = width, rows = h;
  std::vector<std::uint8_t> rgba(w * rows * 4, 0);
  // Marks are collected for the whole picture first, so that outlining can tell an inverting
  // neighbour further on from a transparent one.
  std::vector<std::uint8_t> invert(w * rows, 0);
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* out = &rgba[(y * w + x) * 4];
      if (mono) {
        // The leftmost pixel is the top bit: x = 10 reads bit 5 of byte 1.
        int bit = 7 - static_cast<int>(x % 8);
        bool a = (buffer[y * pitch + x / 8] >> bit) & 1;
        bool xr = (buffer[(y + rows) * pitch + x / 8] >> bit) & 1;
        if (!a && !xr) {
          out[3] = 255;
        } else if (!a && xr) {
          out[0] = out[1] = out[2] = out[3] = 255;
        } else if (a && xr) {
          invert[y * w + x] = 1;
        }
        continue;
      }
      const std::uint8_t* in = &buffer[y * pitch + x * 4];
      if (type == PointerShapeType::MaskedColor) {
        if (in[3] == 0) {
          out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = 255;
        } else if (in[0] || in[1] || in[2]) {
          invert[y * w + x] = 1;
        }
      } else {
        out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3];
      }
    }
  }
  // Inverting pixels can't be drawn over video: black with a white edge stays visible anywhere.
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (!invert[y * w + x]) continue;
      std::uint8_t* out = &rgba[(y * w + x) * 4];
      out[0] = out[1] = out[2] = 0;
      out[3] = 255;
      auto outline = [&](std::size_t nx, std::size_t ny) {
        if (invert[ny * w + nx]) return;
        std::uint8_t* n = &rgba[(ny * w + nx) * 4];
        // Painted neighbours, even partly transparent ones, keep their colour.
        if (n[3] == 0) n[0] = n[1] = n[2] = n[3] = 255;
      };
      if (x > 0) outline(x - 1, y);
      if (x + 1 < w) outline(x + 1, y);
      if (y > 0) outline(x, y - 1);
      if (y + 1 < rows) outline(x, y + 1);
    }
  }
  proto::CursorShape s;
  s.width = static_cast<std::uint16_t>(w);
  s.height = static_cast<std::uint16_t>(rows);
  s.hot_x = clamp_hot(hot_x, w);
  s.hot_y = clamp_hot(hot_y, rows);
  s.rgba = std::move(rgba);
  return s;
}

std::optional<proto::CursorShape> convert_x_cursor(std::uint64_t width, std::uint64_t height, std::int64_t hot_x,
                                                   std::int64_t hot_y, std::span<const std::uint32_t> argb) {
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide || argb.size() < width * height) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bgra(width * height * 4);
  for (std::size_t i = 0; i < width * height; ++i) {
    std::uint32_t p = argb[i];
    std::uint32_t a = p >> 24;
    auto un = [a](std::uint32_t c) -> std::uint8_t {
      if (a == 0) return 0;
      // Adding a / 2 rounds to nearest: alpha 64 with colour 16 gives (4080 + 32) / 64 = 64. The
      // cap is for colours larger than their alpha, which would exceed 255.
      return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    bgra[i * 4 + 0] = un(p & 0xff);
    bgra[i * 4 + 1] = un((p >> 8) & 0xff);
    bgra[i * 4 + 2] = un((p >> 16) & 0xff);
    bgra[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return convert_pointer_shape(PointerShapeType::Color, width, height, width * 4, hot_x, hot_y, bgra);
}

bool is_blank_cursor(std::uint64_t width, std::uint64_t height, std::span<const std::uint32_t> argb) {
  // The emptiness check must come before argb[0] is read; colour bits under zero alpha don't
  // matter.
  return width == 1 && height == 1 && !argb.empty() && (argb[0] >> 24) == 0;
}

}  // namespace tessary::app::host
