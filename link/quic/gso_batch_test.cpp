// Batching written packets for GSO: every segment the system cuts a batch into must be one whole
// packet, in the order written. Drives the batch the way the writer does, over a byte buffer.

#include "link/quic/gso_batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "link/quic/udp_io.h"

namespace tessary::link::quic {
namespace {

struct Sent {
  std::vector<std::uint8_t> bytes;
  std::size_t segment;
};

// Writes packet i as `sizes[i]` bytes of the value i where the batch says, as the writer does,
// and returns the sends it makes.
std::vector<Sent> batches_for(const std::vector<std::size_t>& sizes) {
  std::vector<std::uint8_t> buf(2048 * kMaxGsoPackets);
  std::vector<Sent> sent;
  auto send = [&](const std::uint8_t* p, std::size_t len, std::size_t segment) {
    sent.push_back({{p, p + len}, segment});
    return true;
  };
  GsoBatch gso;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::memset(buf.data() + gso.bytes(), static_cast<int>(i), sizes[i]);
    EXPECT_TRUE(gso.take(buf.data(), sizes[i], send));
  }
  EXPECT_TRUE(gso.flush(buf.data(), send));
  return sent;
}

TEST(GsoBatch, EverySegmentIsOneWholePacket) {
  std::vector<std::size_t> full(kMaxGsoPackets + 3, 1200);
  // The largest packets the settings allow: 32 of them fill a datagram.
  std::vector<std::size_t> largest(kMaxGsoPackets + 3, 2000);
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t sends;
  } cases[] = {
      {"a datagram's packet, then longer stream packets", {877, 1444, 1444, 1444}, 2},
      {"small, then longer", {74, 1105}, 2},
      {"a padded Initial, then a longer packet", {1200, 1476}, 2},
      {"equal sizes: one batch", {1200, 1200, 1200, 1200}, 1},
      {"a short last one ends the batch", {1200, 1200, 1200, 300}, 1},
      {"short in the middle: the next starts a batch", {1200, 700, 1200}, 2},
      {"a full batch, then the rest", full, 2},
      {"the largest packets: a batch within one datagram", largest, 2},
      {"longer after shorter, twice", {600, 900, 1400, 1400, 500}, 3},
      {"one packet", {1000}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = batches_for(c.sizes);
    EXPECT_EQ(sent.size(), c.sends);
    std::vector<std::size_t> got;
    for (const auto& s : sent) {
      EXPECT_TRUE(s.segment == 0 || s.bytes.size() > s.segment) << "a segment size only for several packets";
      EXPECT_LE(s.bytes.size(), kMaxGsoBytes) << "a batch larger than a UDP datagram is refused whole";
      for_each_packet(s.bytes.data(), s.bytes.size(), s.segment, [&](const std::uint8_t* p, std::size_t k) {
        const std::size_t i = got.size();
        got.push_back(k);
        ASSERT_LT(i, c.sizes.size());
        EXPECT_EQ(std::vector<std::uint8_t>(p, p + k), std::vector<std::uint8_t>(k, static_cast<std::uint8_t>(i)))
            << "segment " << i << " is not packet " << i;
      });
    }
    EXPECT_EQ(got, c.sizes);
  }
}

// The socket is full when a longer packet ends a batch: the batch is the caller's to keep, and
// the longer packet stays, at the front, to go out after it.
TEST(GsoBatch, AFailedSendLeavesTheLongerPacketAtTheFront) {
  std::vector<std::uint8_t> buf(2048 * kMaxGsoPackets);
  std::vector<std::size_t> tried;
  auto full = [&](const std::uint8_t*, std::size_t len, std::size_t) {
    tried.push_back(len);
    return false;
  };
  GsoBatch gso;
  std::memset(buf.data(), 1, 877);
  EXPECT_TRUE(gso.take(buf.data(), 877, full));
  std::memset(buf.data() + gso.bytes(), 2, 1444);
  EXPECT_FALSE(gso.take(buf.data(), 1444, full));
  EXPECT_EQ(tried, std::vector<std::size_t>{877});
  EXPECT_EQ(gso.bytes(), 1444u);
  EXPECT_EQ(gso.segment(), 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 1444), std::vector<std::uint8_t>(1444, 2));
}

}  // namespace
}  // namespace tessary::link::quic
