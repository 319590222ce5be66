// A connection's pure state: datagram queues, the close reasons and the order streams are served.

#include <gtest/gtest.h>

#include <string>

#include "link/quic/common.h"
#include "link/quic/datagram_queue.h"
#include "link/quic/stream_state.h"

namespace tessary::link::quic {
namespace {

// Checks the parts of a connection that need no socket or handshake: the bounded datagram queue,
// the mapping from close errors to error kinds, and the choice of the next stream to send. The
// helpers close_error and stream build the inputs directly, so each expectation follows from
// values visible in the test.
TEST(DatagramQueue, DropsTheOldestButNeverTheNewest) {
  DatagramQueue q;
  EXPECT_EQ(q.push(Bytes(400, 1), 1000), 0u);
  EXPECT_EQ(q.push(Bytes(400, 2), 1000), 0u);
  EXPECT_EQ(q.push(Bytes(400, 3), 1000), 1u);  // 1200 > 1000: the first goes
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.bytes(), 800u);
  // Each payload is filled with its own number, so the first byte tells which datagram this is.
  EXPECT_EQ(q.front()[0], 2);
  // One larger than the whole bound still stays, alone.
  EXPECT_EQ(q.push(Bytes(5000, 4), 1000), 2u);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.pop()[0], 4);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
}

// `which` picks the kind of close: 0 application, 1 transport, 2 TLS alert, anything else idle.
// The result points at the reason's bytes rather than owning them, so callers pass string
// literals, which outlive it.
ngtcp2_connection_close_error close_error(int which, std::uint64_t code, std::string_view reason = {}) {
  ngtcp2_connection_close_error cc;
  auto* r = reinterpret_cast<const std::uint8_t*>(reason.data());
  switch (which) {
    case 0: ngtcp2_connection_close_error_set_application_error(&cc, code, r, reason.size()); break;
    case 1: ngtcp2_connection_close_error_set_transport_error(&cc, code, r, reason.size()); break;
    case 2: ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, static_cast<std::uint8_t>(code), r, reason.size()); break;
    default:
      ngtcp2_connection_close_error_default(&cc);
      cc.type = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE;
  }
  return cc;
}

TEST(CloseReason, EachCloseMapsToItsKind) {
  struct Case {
    const char* name;
    ngtcp2_connection_close_error cc;
    bool remote;
    ErrorKind kind;
    std::uint64_t code;
  };
  // The same input is listed for both directions where the direction changes the kind, as with
  // application code 7 and transport code 0.
  const Case cases[] = {
      {"application, ours", close_error(0, 7, "bye"), false, ErrorKind::closed, 7},
      {"application, theirs", close_error(0, 7, "bye"), true, ErrorKind::application, 7},
      {"no error, ours", close_error(1, 0), false, ErrorKind::closed, 0},
      {"no error, theirs", close_error(1, 0), true, ErrorKind::application, 0},
      {"refused", close_error(1, NGTCP2_CONNECTION_REFUSED, "busy"), true, ErrorKind::transport,
       NGTCP2_CONNECTION_REFUSED},
      {"bad certificate", close_error(2, 42), true, ErrorKind::certificate, 42},
      {"certificate required", close_error(2, 116), false, ErrorKind::certificate, 116},
      {"no application protocol", close_error(2, 120), true, ErrorKind::handshake, 120},
      {"idle", close_error(3, 0), false, ErrorKind::idle_timeout, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = classify_close(c.cc, c.remote);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.remote, c.remote);
  }
  EXPECT_EQ(classify_close(close_error(0, 7, "bye"), true).reason, "bye");
  // This close has no reason text, so classify_close supplies one from the alert number.
  EXPECT_EQ(classify_close(close_error(2, 42), true).reason, "TLS alert 42");
}

std::shared_ptr<StreamState> stream(std::int64_t id, std::int32_t priority, std::size_t bytes, bool fin = false) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->local = s->has_send = true;
  s->priority = priority;
  s->queue(Bytes(bytes, 0));
  s->fin_queued = fin;
  return s;
}

TEST(NextToSend, PriorityThenLongestWaitingAndCreditDecides) {
  // `done` has the highest priority but neither bytes nor a FIN, so it must not win.
  auto low = stream(2, 0, 100), high = stream(6, 5, 100), also_low = stream(10, 0, 100), done = stream(14, 9, 0);
  std::vector<std::shared_ptr<StreamState>> sending{low, high, also_low, done};
  auto any = [](std::int64_t) { return true; };
  EXPECT_EQ(next_to_send(sending, true, any), high);
  EXPECT_EQ(sending.size(), 3u);  // the one with nothing to send left the list
  // All 100 bytes of `high` are now sent, which leaves the two streams of priority 0 to compete.
  high->advance(100);
  low->served = 2;
  also_low->served = 1;
  // The smaller `served` value waited longer: 1 goes before 2.
  EXPECT_EQ(next_to_send(sending, true, any), also_low);
  // No credit for that stream, or none for the connection: a stream with only its FIN still goes.
  EXPECT_EQ(next_to_send(sending, true, [](std::int64_t id) { return id != 10; }), low);
  auto fin_only = stream(18, -1, 0, true);
  sending.push_back(fin_only);
  // Without connection credit the streams holding data are passed over, so even priority -1 wins.
  EXPECT_EQ(next_to_send(sending, false, any), fin_only);
}

}  // namespace
}  // namespace tessary::link::quic
