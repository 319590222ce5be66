// A stream's send and receive bookkeeping, without a connection.

#include "link/quic/stream_state.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(RecvBuffer, BlocksAreReadInOrderAndWholeOnesHandedOver) {
  constexpr std::size_t kBlock = RecvBuffer::kBlock;
  RecvBuffer b;
  Bytes data(2 * kBlock + 5000);
  std::iota(data.begin(), data.end(), 0);
  // Packet-sized pieces, as the library delivers them.
  for (std::size_t off = 0; off < data.size(); off += 1400)
    b.append(data.data() + off, std::min<std::size_t>(1400, data.size() - off));
  EXPECT_EQ(b.size(), data.size());

  // A short read, then the rest of its block is copied out: it was partly read.
  std::uint8_t head[7];
  EXPECT_EQ(b.read(head, sizeof head), sizeof head);
  EXPECT_TRUE(std::equal(head, head + 7, data.begin()));
  Bytes first = b.take(kBlock);
  EXPECT_EQ(first.size(), kBlock - 7);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin() + 7));

  // A whole block no longer being filled leaves as it is; the block still being filled is copied.
  Bytes second = b.take(kBlock);
  EXPECT_EQ(second.size(), kBlock);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), data.begin() + kBlock));
  EXPECT_EQ(b.take(100).size(), 100u);  // never more than asked
  Bytes rest = b.take(kBlock);
  EXPECT_EQ(rest.size(), 4900u);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.end() - 4900));
  EXPECT_EQ(b.size(), 0u);

  // A block that has been read to its end is reused for what comes next.
  b.append(data.data(), 10);
  EXPECT_EQ(b.take(100), Bytes(data.begin(), data.begin() + 10));
  b.append(data.data(), 3);
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(b.take(10).empty());
}

TEST(RecvBuffer, ReadsAcrossBlocks) {
  RecvBuffer b;
  Bytes data(5 * RecvBuffer::kBlock / 2);
  std::iota(data.begin(), data.end(), 3);
  b.append(data.data(), data.size());
  Bytes out(data.size());
  std::size_t got = 0;
  for (std::size_t step : {1u, 70000u, 100000u, 1u << 20})
    got += b.read(out.data() + got, std::min(step, out.size() - got));
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(out, data);
  EXPECT_EQ(b.size(), 0u);
}

}  // namespace
}  // namespace tessary::link::quic
