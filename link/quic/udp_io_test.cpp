// Sending packet batches: GSO, its fallback, and a full socket.

#include "link/quic/udp_io.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <vector>

namespace tessary::link::quic {
namespace {

// Records what was sent; answers each call with the next scripted errno (0 once the script ends).
struct ScriptedOut final : DatagramOut {
  std::deque<int> answers;
  struct Call {
    std::size_t len, segment;
    bool sent;
  };
  std::vector<Call> calls;
  int send(const sockaddr*, socklen_t, const std::uint8_t*, std::size_t len, std::size_t segment) override {
    // An empty script means success, so a case lists answers only up to the last one that matters.
    int e = answers.empty() ? 0 : answers.front();
    if (!answers.empty()) answers.pop_front();
    calls.push_back({len, segment, e == 0});
    return e;
  }
};

// Each case scripts the errnos, then checks three things: the result, which tells the caller
// whether to keep the batch, the gso flag afterwards, and the exact calls made. A segment of 0 in
// the expected calls marks a packet sent on its own.
TEST(SendPackets, GsoFallbackAndFullSocket) {
  const std::vector<std::uint8_t> batch(3 * 1200 + 500, 0x11);  // three full packets and a short one
  sockaddr_in to{};
  auto* addr = reinterpret_cast<const sockaddr*>(&to);
  using Calls = std::vector<std::pair<std::size_t, std::size_t>>;  // (length, segment) of each call
  struct Case {
    const char* name;
    bool gso;
    std::deque<int> answers;
    bool result;
    bool gso_after;
    Calls calls;
  } cases[] = {
      {"one GSO call", true, {}, true, true, {{4100, 1200}}},
      {"GSO refused: packet by packet, for good", true, {EIO}, true, false,
       {{4100, 1200}, {1200, 0}, {1200, 0}, {1200, 0}, {500, 0}}},
      {"no GSO", false, {}, true, false, {{1200, 0}, {1200, 0}, {1200, 0}, {500, 0}}},
      {"full before anything left: the caller keeps the batch", true, {EAGAIN}, false, true, {{4100, 1200}}},
      {"full at the first single packet", false, {ENOBUFS}, false, false, {{1200, 0}}},
      {"full half-way: the rest is lost", false, {0, EAGAIN}, true, false, {{1200, 0}, {1200, 0}}},
      {"unreachable peer: dropped, not retried", true, {ECONNREFUSED}, true, true, {{4100, 1200}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOut out;
    out.answers = c.answers;
    // send_packets() clears the flag through a reference, so it works on a copy and the table
    // keeps its input.
    bool gso = c.gso;
    EXPECT_EQ(send_packets(out, gso, addr, sizeof to, batch.data(), batch.size(), 1200), c.result);
    EXPECT_EQ(gso, c.gso_after);
    Calls got;
    for (auto& call : out.calls) got.emplace_back(call.len, call.segment);
    EXPECT_EQ(got, c.calls);
  }
}

// A receiving socket bound to a loopback port and a non-blocking sender.
struct LoopbackPair {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Only the sender is non-blocking, as SocketOut expects. The receiver may block, which is why
  // the tests poll it with a time limit before each receive.
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ~LoopbackPair() {
    if (rx >= 0) ::close(rx);
    if (tx >= 0) ::close(tx);
  }
  bool bind() {
    // The port stays 0, so the system picks a free one and parallel runs don't collide.
    // getsockname() then writes the chosen port back into a, which the tests use as the
    // destination.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return rx >= 0 && tx >= 0 && ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  }
};

// The real system call: a GSO batch arrives as separate datagrams of the segment size.
TEST(SendPackets, GsoBatchOnLoopbackArrivesAsSeparateDatagrams) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.bind());
  // The names refer to the members of pair, which still owns both sockets and closes them at the
  // end of the test.
  auto& [rx, tx, a, len] = pair;

  SocketOut out(tx);
  bool gso = true;
  std::vector<std::uint8_t> batch(2 * 1000 + 300);
  // Each byte holds the number of its packet: bytes 0 to 999 are 0, 1000 to 1999 are 1, and 2000
  // to 2299 are 2. The first byte of a datagram thus tells which packet it is.
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<std::uint8_t>(i / 1000);
  ASSERT_TRUE(send_packets(out, gso, reinterpret_cast<sockaddr*>(&a), len, batch.data(), batch.size(), 1000));
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> firsts;
  while (sizes.size() < 3) {
    pollfd p{rx, POLLIN, 0};
    // A lost datagram ends the loop after five seconds, and the short list then fails the
    // comparison instead of hanging the test.
    if (::poll(&p, 1, 5000) <= 0) break;
    // Larger than the whole batch of 2300 bytes, so a batch that arrived uncut would show up with
    // its full length.
    std::uint8_t buf[4096];
    ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    if (n <= 0) break;
    sizes.push_back(static_cast<std::size_t>(n));
    firsts.push_back(buf[0]);
  }
  // The sizes hold on a system without GSO too, since the fallback sends the same three datagrams
  // one by one; gso is therefore not checked.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 300}));
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{0, 1, 2}));
}

// The cases cover the edges of the cutting: a short last packet, an exact multiple that must not
// yield an empty packet at the end, no segment size, and a segment larger than the buffer, which
// gives one packet of the real length.
TEST(ReceiveOffload, BuffersAreCutIntoTheirPackets) {
  struct Case {
    std::size_t len, segment;
    std::vector<std::size_t> packets;
  };
  for (const Case& c : std::vector<Case>{{2300, 1000, {1000, 1000, 300}},
                                         {2000, 1000, {1000, 1000}},
                                         {700, 0, {700}},
                                         {700, 1200, {700}}}) {
    std::vector<std::uint8_t> buf(c.len);
    std::vector<std::size_t> got;
    std::size_t at = 0;
    for_each_packet(buf.data(), buf.size(), c.segment, [&](const std::uint8_t* p, std::size_t n) {
      // Each packet must start where the one before ended, so nothing is skipped or handed out
      // twice.
      EXPECT_EQ(p, buf.data() + at);
      at += n;
      got.push_back(n);
    });
    EXPECT_EQ(got, c.packets) << c.len << "/" << c.segment;
  }
}

// What reaches the connection from one received buffer, by the header's flags and control
// message: a buffer or control message cut short must never pass a run of packets on as one.
TEST(ReceiveOffload, ReceivedBuffersByFlagsAndControlMessage) {
  struct Case {
    const char* name;
    std::size_t len;
    int flags;
    // With MSG_CTRUNC the message is still built and readable, which shows that the flag alone
    // makes the size ignored: 1200 bytes with a size of 600 stay one packet, not two.
    int segment;  // in a UDP_GRO control message; 0: none
    std::vector<std::size_t> packets;
  } cases[] = {
      {"segment size given: cut", 2300, 0, 1000, {1000, 1000, 300}},
      {"no control message: one datagram", 1200, 0, 0, {1200}},
      {"buffer cut short: dropped", 1200, MSG_TRUNC, 0, {}},
      {"control cut short, packet-sized: one datagram", 1200, MSG_CTRUNC, 600, {1200}},
      {"control cut short, larger than a packet: dropped", 3000, MSG_CTRUNC, 1000, {}},
      {"no segment size, larger than a packet: dropped", 3000, 0, 0, {}},
      {"segments larger than a packet: dropped", 6000, 0, 3000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buf(c.len);
    alignas(cmsghdr) char control[kRecvControlSpace] = {};
    msghdr m{};
    m.msg_flags = c.flags;
    // Without a segment size msg_control stays null, the case in which received_segment() returns
    // 0 at once.
    if (c.segment) {
      m.msg_control = control;
      // The length covers just this one message, so a walk over the control data ends after it.
      m.msg_controllen = CMSG_SPACE(sizeof(int));
      cmsghdr* cm = CMSG_FIRSTHDR(&m);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_GRO;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &c.segment, sizeof c.segment);
    }
    std::vector<std::size_t> got;
    // The limit of 2048 lies between the packets that must pass, up to 1200 bytes, and the uncut
    // runs of 3000 and 6000 that must be dropped.
    std::size_t n = for_each_received(m, buf.data(), buf.size(), 2048, [&](const std::uint8_t*, std::size_t k) {
      got.push_back(k);
    });
    EXPECT_EQ(got, c.packets);
    // The returned count leaves out dropped packets, so it has to match the number of callbacks.
    EXPECT_EQ(n, got.size());
  }
}

// The real system calls: a GSO batch sent to a socket with receive offload comes back as the
// same packets in order, whether the system hands them over in one buffer or one by one.
TEST(ReceiveOffload, GsoBatchOnLoopbackComesBackAsItsPackets) {
  LoopbackPair pair;
  // Switched on before the port is bound, so the option is in force for the first datagram that
  // can arrive.
  ASSERT_TRUE(enable_receive_offload(pair.rx));
  ASSERT_TRUE(pair.bind());
  auto& [rx, tx, a, len] = pair;

  SocketOut out(tx);
  bool gso = true;
  std::vector<std::uint8_t> batch(3 * 1000 + 300);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<std::uint8_t>(i / 1000);
  ASSERT_TRUE(send_packets(out, gso, reinterpret_cast<sockaddr*>(&a), len, batch.data(), batch.size(), 1000));
  // A lone datagram from the same sender follows the batch. It reuses the start of the buffer, so
  // its first byte is 0 again, and its 500 bytes must not merge with the 300-byte packet before
  // it.
  ASSERT_TRUE(send_packets(out, gso, reinterpret_cast<sockaddr*>(&a), len, batch.data(), 500, 0));
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> firsts;
  std::vector<std::uint8_t> buf(kOffloadRecvBuf);
  // Counts packets, not receive calls: one call may deliver four of them or just one, and both
  // ways must add up to five.
  while (sizes.size() < 5) {
    pollfd p{rx, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[kRecvControlSpace];
    // recvmsg() overwrites the control length and the flags, so the header is built anew for every
    // call.
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(rx, &m, 0);
    if (n <= 0) break;
    for_each_received(m, buf.data(), static_cast<std::size_t>(n), 2048, [&](const std::uint8_t* q, std::size_t k) {
      sizes.push_back(k);
      firsts.push_back(q[0]);
    });
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 1000, 300, 500}));
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{0, 1, 2, 3, 0}));
}

}  // namespace
}  // namespace tessary::link::quic
