#pragma once
// BGRA to YUV 4:2:0, BT.709 matrix, limited range, 8 bits: what the H.264 streams signal.
// Fixed point with 13 fractional bits; each chroma sample comes from the rounded average of
// its 2×2 pixels (fewer at odd right and bottom edges). I420 for the software encoder, NV12
// for encoders that take interleaved chroma. SSE2 kernels do groups of 16 pixels with the same
// integer arithmetic as the scalar formulas.

#include <cstdint>
#include <span>

#include "app/host/capture/frame.h"
#include "base/error.h"

namespace tessary::app::host {

// Planes: y width × height; u and v ⌈width/2⌉ × ⌈height/2⌉ each, rows packed. Only `rows`
// (widened to whole row pairs) are written; the planes keep the rest.
Status bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                    std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v,
                    const ChangedRows& rows = ChangedRows::all());
// uv holds ⌈height/2⌉ rows of ⌈width/2⌉ U,V pairs.
Status bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                    std::span<std::uint8_t> y, std::span<std::uint8_t> uv);

}  // namespace tessary::app::host
