// A stream's send and receive bookkeeping, without a connection.

#include "link/quic/stream_state.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tessary::link::quic {
namespace {

std::size_t iov_bytes(const StreamState& s, int max = 16) {
  ngtcp2_vec v[16];
  int n = s.fill_iov(v, max);
  std::size_t total = 0;
  for (int i = 0; i < n; ++i) total += v[i].len;
  return total;
}

TEST(StreamState, SentAckedAndReleasedBytesAddUp) {
  StreamState s{};
  s.id = 2;
  s.has_send = true;
  Bytes data(150 * 1024);
  std::iota(data.begin(), data.end(), 0);
  s.queue(data);
  EXPECT_EQ(s.chunks.size(), 3u);  // 64 + 64 + 22 KiB
  EXPECT_EQ(s.buffered, data.size());
  EXPECT_TRUE(s.send_pending());
  EXPECT_EQ(iov_bytes(s), data.size());

  // Handed to the library across a chunk boundary: the next piece starts where it stopped.
  s.advance(100 * 1024);
  EXPECT_EQ(s.unsent(), 50u * 1024);
  ngtcp2_vec v[16];
  ASSERT_EQ(s.fill_iov(v, 16), 2);
  EXPECT_EQ(v[0].len, 28u * 1024);
  EXPECT_EQ(v[0].base[0], data[100 * 1024]);
  EXPECT_EQ(iov_bytes(s, 1), 28u * 1024);

  // Acknowledged: whole chunks leave the front, the send position follows them.
  EXPECT_EQ(s.ack(70 * 1024), 70u * 1024);
  EXPECT_EQ(s.chunks.size(), 2u);
  EXPECT_EQ(s.buffered, 80u * 1024);
  EXPECT_EQ(iov_bytes(s), 50u * 1024);
  s.advance(50 * 1024);
  EXPECT_FALSE(s.send_pending());
  s.fin_queued = true;
  EXPECT_TRUE(s.send_pending()) << "the FIN alone still has to go";

  // Acknowledging more than is buffered frees only what is; after a release nothing is freed.
  EXPECT_EQ(s.ack(1 << 30), 80u * 1024);
  EXPECT_TRUE(s.chunks.empty());
  s.queue(data);
  EXPECT_EQ(s.release_send(), data.size());
  EXPECT_EQ(s.release_send(), 0u);
  EXPECT_EQ(s.ack(10), 0u);
  EXPECT_FALSE(s.send_pending());
}

// A shared buffer is queued in place, in the same pieces as a copy, and held until its last piece
// is acknowledged.
TEST(StreamState, SharedBufferIsHeldInPlaceUntilAcknowledged) {
  StreamState s{};
  s.id = 2;
  s.has_send = true;
  auto data = std::make_shared<const Bytes>(150 * 1024);
  s.queue_shared(data, std::span<const std::uint8_t>(*data).subspan(10 * 1024));
  EXPECT_EQ(s.chunks.size(), 3u);  // 64 + 64 + 12 KiB
  EXPECT_EQ(s.buffered, 140u * 1024);
  ngtcp2_vec v[16];
  ASSERT_EQ(s.fill_iov(v, 16), 3);
  EXPECT_EQ(v[0].base, data->data() + 10 * 1024);
  EXPECT_EQ(v[2].base + v[2].len, data->data() + data->size());
  s.advance(140 * 1024);
  s.ack(139 * 1024);
  EXPECT_GT(data.use_count(), 1);
  s.ack(1024);
  EXPECT_EQ(data.use_count(), 1);
}

}  // namespace
}  // namespace tessary::link::quic
