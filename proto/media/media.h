#pragma once
// Media records: a 24-byte header (kind, flags, codec or slot, header length, sequence number,
// size, hot spot, capture time; integers little-endian) followed by the payload. Readers take
// the payload from the offset in byte 3, so that a later version may lengthen the header.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessary::proto {

enum class MediaKind : std::uint8_t { Video = 1, Cursor = 2, Audio = 3 };

inline constexpr std::size_t kMediaHeaderLen = 24;
// A whole video record (header and payload) stays within 32 MiB.
inline constexpr std::size_t kMaxVideoRecord = 32u << 20;
inline constexpr std::size_t kMaxAudioRecord = 963;

namespace media_flags {
inline constexpr std::uint8_t kKeyframe = 1;         // video
inline constexpr std::uint8_t kRunStart = 1;         // audio: first packet of a run
inline constexpr std::uint8_t kCursorVisible = 1;    // cursor
inline constexpr std::uint8_t kCursorImage = 2;      // cursor: the record carries the image
inline constexpr std::uint8_t kCursorCached = 4;     // cursor: names an image sent earlier
inline constexpr std::uint8_t kCursorUncaptured = 8; // cursor: shown, but not in the picture
}  // namespace media_flags

struct MediaHeader {
  MediaKind kind = MediaKind::Video;
  std::uint8_t flags = 0;
  std::uint8_t codec = 0;  // video: codec number; cursor: image slot; audio: 0 (Opus)
  std::uint32_t seq = 0;
  std::uint16_t width = 0, height = 0;
  std::uint16_t hot_x = 0, hot_y = 0;
  std::uint64_t capture_us = 0;

  void write(std::uint8_t* out) const;  // 24 bytes, header length 24
};

// u32 length, the record; 24 spare bytes of capacity so that sealing in place never grows it.
std::vector<std::uint8_t> build_media_frame(const MediaHeader& header, std::span<const std::uint8_t> payload);

// A record of `kind`: at least 4 bytes, header length at least 24 and within the record.
bool valid_media_record(std::span<const std::uint8_t> record, MediaKind kind);
// The header fields of a record of any known kind; nullopt when it isn't a valid record.
std::optional<MediaHeader> read_media_header(std::span<const std::uint8_t> record);
// The payload of a valid record, from the offset in byte 3.
std::span<const std::uint8_t> media_payload(std::span<const std::uint8_t> record);

// Microseconds since the process's media time origin (fixed at the first call); 0 for an
// instant before it.
std::uint64_t media_time_us(std::chrono::steady_clock::time_point t);

}  // namespace tessary::proto
