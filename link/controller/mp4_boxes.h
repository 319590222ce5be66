#pragma once
// The MP4 boxes of a recorded part: ftyp and moov when it opens (one H.264 track, its samples
// only in fragments), then one moof and mdat per fragment. Every integer is big-endian.

#include <cstdint>
#include <span>
#include <vector>

namespace tessary::link::mp4 {

// ftyp and moov of a part.
void write_header(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                  std::uint16_t width, std::uint16_t height);

// One sample's row in a fragment's trun, in 90 kHz ticks and bytes.
struct SampleEntry {
  std::uint32_t duration, size, flags;
};

// moof of one fragment; its trun's data offset points just past the mdat header that follows.
void write_moof(std::vector<std::uint8_t>& out, std::uint32_t sequence, std::uint64_t base_decode_time,
                std::span<const SampleEntry> samples);

// The header of the mdat that holds `data_bytes` bytes of samples.
void write_mdat_header(std::vector<std::uint8_t>& out, std::uint64_t data_bytes);

}  // namespace tessary::link::mp4
