// Pointer pictures come from the display server: any size, any bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/host/capture/pointer.h"

using namespace tessary::app::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The header takes 12 bytes: four 16-bit values, the type byte and three unused bytes. The
  // picture follows.
  if (size < 12) return 0;
  std::uint16_t w, h, pitch, hot;
  std::memcpy(&w, data, 2);
  std::memcpy(&h, data + 2, 2);
  std::memcpy(&pitch, data + 4, 2);
  std::memcpy(&hot, data + 6, 2);
  // Types 0 and 3 have no enumerator and are converted as plain colour.
  std::uint8_t type = data[8] % 5;
  std::span<const std::uint8_t> rest(data + 12, size - 12);
  // The ranges run past the 256 limit so that refusals are exercised too; heights reach 599
  // because monochrome halves them. Opposite hot spot signs try both clamping ends.
  auto s = convert_pointer_shape(static_cast<PointerShapeType>(type), w % 300, h % 600, pitch % 1200,
                                 static_cast<std::int16_t>(hot), -static_cast<std::int16_t>(hot), rest);
  if (s && s->rgba.size() != std::size_t{s->width} * s->height * 4) __builtin_trap();
  std::vector<std::uint32_t> argb(rest.size() / 4);
  if (!argb.empty()) std::memcpy(argb.data(), rest.data(), argb.size() * 4);
  auto x = convert_x_cursor(w % 300, h % 300, hot, hot, argb);
  if (x && (x->hot_x >= x->width || x->hot_y >= x->height)) __builtin_trap();
  return 0;
}
