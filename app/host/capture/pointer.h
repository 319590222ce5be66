#pragma once
// Pointer pictures from the display server, made into the RGBA shapes the controller draws.
// The input is outside data: any size and any bytes.

#include <cstdint>
#include <optional>
#include <span>

#include "proto/host_records.h"

namespace tessary::app::host {

enum class PointerShapeType : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

// A pointer picture as a desktop duplication delivers it: monochrome (AND mask rows above XOR
// mask rows, one bit per pixel), masked colour or colour (B, G, R, A/mask per pixel), `pitch`
// bytes per row. None for a width or (monochrome: halved) height outside 1..256 or a buffer
// too short for the rows. Inverting pixels become black with a white outline.
std::optional<proto::CursorShape> convert_pointer_shape(PointerShapeType type, std::uint64_t width,
                                                        std::uint64_t height, std::uint64_t pitch, std::int64_t hot_x,
                                                        std::int64_t hot_y, std::span<const std::uint8_t> buffer);

// An X cursor image: premultiplied ARGB, one 32-bit value per pixel (the server sends them in
// 8-byte longs; the caller narrows them). Un-premultiplied, then taken as a colour picture.
std::optional<proto::CursorShape> convert_x_cursor(std::uint64_t width, std::uint64_t height, std::int64_t hot_x,
                                                   std::int64_t hot_y, std::span<const std::uint32_t> argb);

// A hidden pointer shows as one fully transparent pixel.
bool is_blank_cursor(std::uint64_t width, std::uint64_t height, std::span<const std::uint32_t> argb);

}  // namespace tessary::app::host
