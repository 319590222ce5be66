/*
 * Checks the media record code against literal bytes, hand-made headers and the clock. One test
 * builds a frame and reads it back, one runs the validity check over good and bad header lengths,
 * kinds and sizes, and one covers instants on both sides of the time origin.
 */
#include "proto/media/media.h"

#include <gtest/gtest.h>

namespace tessary::proto {
namespace {

TEST(MediaRecord, FramedLayoutLeavesRoomForTheSeal) {
  MediaHeader h;
  h.kind = MediaKind::Video;
  h.flags = media_flags::kKeyframe;
  h.codec = 2;
  h.seq = 0x01020304;
  h.width = 1920;
  h.height = 1080;
  h.capture_us = 0x1122334455667788ull;
  std::vector<std::uint8_t> payload = {9, 8, 7};
  auto f = build_media_frame(h, payload);
  ASSERT_EQ(f.size(), 4u + 24 + 3);
  EXPECT_GE(f.capacity(), f.size() + 24);
  // 27 is the 24-byte header plus 3 payload bytes. 1920 is 0x0780, stored as 0x80, 7, and 1080 is
  // 0x0438, stored as 0x38, 4.
  const std::vector<std::uint8_t> expect = {27, 0, 0, 0, 1, 1, 2, 24, 4, 3, 2, 1, 0x80, 7, 0x38, 4, 0, 0, 0, 0,
                                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 9, 8, 7};
  EXPECT_EQ(f, expect);

  // The record starts after the 4-byte length prefix, which the readers don't expect.
  std::span<const std::uint8_t> rec(f.data() + 4, f.size() - 4);
  ASSERT_TRUE(valid_media_record(rec, MediaKind::Video));
  auto back = read_media_header(rec);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, h.seq);
  EXPECT_EQ(back->capture_us, h.capture_us);
  EXPECT_EQ(std::vector<std::uint8_t>(media_payload(rec).begin(), media_payload(rec).end()), payload);
}

TEST(MediaRecord, Validation) {
  auto rec = [](std::uint8_t kind, std::uint8_t hlen, std::size_t size) {
    std::vector<std::uint8_t> r(size, 0);
    if (size > 0) r[0] = kind;
    // A record of 3 bytes has no header length byte, so hlen is dropped there.
    if (size > 3) r[3] = hlen;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> record;
    bool valid;
  };
  const Case cases[] = {
      {"24-byte header", rec(1, 24, 30), true},
      {"longer header", rec(1, 32, 40), true},
      {"header is the whole record", rec(1, 32, 32), true},
      {"header shorter than 24", rec(1, 20, 40), false},
      {"header beyond the record", rec(1, 41, 40), false},
      {"cursor on the video lane", rec(2, 24, 30), false},
      {"audio on the video lane", rec(3, 24, 30), false},
      {"3 bytes", rec(1, 24, 3), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_media_record(c.record, MediaKind::Video), c.valid) << c.what;
  auto longer = rec(1, 32, 40);
  // With a 32-byte header, byte 32 is the first of 40 - 32 = 8 payload bytes.
  longer[32] = 0xab;
  EXPECT_EQ(media_payload(longer).size(), 8u);
  EXPECT_EQ(media_payload(longer)[0], 0xab);
}

TEST(MediaRecord, MediaTimeNeverGoesBelowZero) {
  (void)media_time_us(std::chrono::steady_clock::now());  // fixes the origin
  // Read after the origin was fixed, so adding one second must give at least 1,000,000.
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(media_time_us(now - std::chrono::hours(1)), 0u);
  EXPECT_GE(media_time_us(now + std::chrono::seconds(1)), 1'000'000u);
}

}  // namespace
}  // namespace tessary::proto
