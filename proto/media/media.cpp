/*
 * Packs and unpacks the media record header one byte at a time, so the result depends neither on
 * the machine's byte order nor on struct padding. Senders call build_media_frame, which puts a
 * length before the written header and the payload. Readers check a record first, then take its
 * fields and payload. media_time_us counts from one origin that the whole process shares.
 */
#include "proto/media/media.h"

#include <cstring>

namespace tessary::proto {
namespace {

template <class T>
void put_le(std::uint8_t* p, T v) {
  // Low byte first: 0x01020304 is stored as 4, 3, 2, 1.
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}
template <class T>
T get_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

void MediaHeader::write(std::uint8_t* out) const {
  out[0] = static_cast<std::uint8_t>(kind);
  out[1] = flags;
  out[2] = codec;
  out[3] = kMediaHeaderLen;
  put_le(out + 4, seq);
  put_le(out + 8, width);
  put_le(out + 10, height);
  put_le(out + 12, hot_x);
  put_le(out + 14, hot_y);
  put_le(out + 16, capture_us);
}

std::vector<std::uint8_t> build_media_frame(const MediaHeader& header, std::span<const std::uint8_t> payload) {
  const std::size_t len = kMediaHeaderLen + payload.size();
  std::vector<std::uint8_t> out;
  out.reserve(4 + len + 24);
  out.resize(4 + kMediaHeaderLen);
  // The length leaves out its own 4 bytes: a 3-byte payload gives 27. It must fit in 32 bits.
  put_le(out.data(), static_cast<std::uint32_t>(len));
  header.write(out.data() + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool valid_media_record(std::span<const std::uint8_t> record, MediaKind kind) {
  // The size test comes first because the later terms index bytes 0 and 3.
  return record.size() >= 4 && record[0] == static_cast<std::uint8_t>(kind) && record[3] >= kMediaHeaderLen &&
         record[3] <= record.size();
}

std::optional<MediaHeader> read_media_header(std::span<const std::uint8_t> r) {
  if (r.size() < kMediaHeaderLen || r[3] < kMediaHeaderLen || r[3] > r.size() || r[0] < 1 || r[0] > 3)
    return std::nullopt;
  MediaHeader h;
  h.kind = static_cast<MediaKind>(r[0]);
  h.flags = r[1];
  h.codec = r[2];
  h.seq = get_le<std::uint32_t>(r.data() + 4);
  h.width = get_le<std::uint16_t>(r.data() + 8);
  h.height = get_le<std::uint16_t>(r.data() + 10);
  h.hot_x = get_le<std::uint16_t>(r.data() + 12);
  h.hot_y = get_le<std::uint16_t>(r.data() + 14);
  h.capture_us = get_le<std::uint64_t>(r.data() + 16);
  return h;
}

// Call this only on a record that passed a check: an offset past the end is undefined behaviour.
std::span<const std::uint8_t> media_payload(std::span<const std::uint8_t> record) { return record.subspan(record[3]); }

std::uint64_t media_time_us(std::chrono::steady_clock::time_point t) {
  static const auto origin = std::chrono::steady_clock::now();
  // Without this test a negative difference would wrap to a huge unsigned number.
  if (t < origin) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count());
}

}  // namespace tessary::proto
