/*
 * Checks the lane table in two ways. The plain tests call the routing functions directly with fake
 * streams and chosen arrival times, so they need no connection and no waiting. The
 * LaneDispatchTest fixture runs the real dispatch and the direct acceptor on one end of an
 * in-memory QUIC pair while the test plays the peer on the other end; there results arrive
 * asynchronously and are awaited with time limits.
 */
#include "link/session/lane_table.h"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "base/rt/timeout.h"
#include "link/testing/memory_quic.h"
#include "link/session/lanes.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A receive stream that only remembers whether it was stopped.
class FakeStream : public quic::RecvStream {
 public:
  explicit FakeStream(std::shared_ptr<bool> stopped) : stopped_(std::move(stopped)) {}
  std::uint64_t id() const override { return 0; }
  asio::awaitable<quic::QResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return 0; }
  void stop(std::uint64_t) override { *stopped_ = true; }

 private:
  // Shared with the test, because the table destroys a stream after stopping it and the flag has
  // to outlive that.
  std::shared_ptr<bool> stopped_;
};

// Makes lanes whose fate can be read from `stopped` after their streams have been handed to the
// table. Lanes made from the same object share one flag.
struct Tracked {
  std::shared_ptr<bool> stopped = std::make_shared<bool>(false);
  IncomingLane lane(std::uint64_t session, std::uint8_t kind) const {
    return IncomingLane{LaneHeader{session, kind}, std::make_unique<FakeStream>(stopped)};
  }
};

// Builds a datagram as the peer sends it: the id in little-endian order, the kind byte, then
// filler. Session 3 with kind 1 gives 03, seven zero bytes, 01 and four bytes of AB, 13 in all.
Bytes datagram(std::uint64_t session, std::uint8_t kind, std::size_t payload = 4) {
  Bytes d(8 + 1 + payload, 0xAB);
  for (int i = 0; i < 8; ++i) d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(session >> (8 * i));
  d[8] = kind;
  return d;
}

TEST(LaneTable, LaneThatCameEarlyIsDeliveredOnRegistration) {
  auto table = std::make_shared<LaneTable>();
  Tracked t;
  // An arrival 3 s in the past is well within the 10 s limit, so queueing the second lane doesn't
  // trim this one.
  route_incoming_lane(*table, t.lane(7, 1), Clock::now() - 3s);
  route_incoming_lane(*table, Tracked{}.lane(8, 0), Clock::now());
  ASSERT_EQ(table->pending_count(), 2u);
  auto rx = register_lanes(table, 7);
  // No waiting is needed: register_lanes routes the waiting lanes before it returns.
  auto got = rx.video.try_recv();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->direct);
  EXPECT_EQ(table->pending_count(), 1u) << "the other session's lane keeps waiting";
  EXPECT_FALSE(*t.stopped);
}

TEST(LaneTable, PendingQueueTrims) {
  const auto t0 = Clock::now();
  struct Case {
    const char* what;
    std::vector<Clock::duration> ages;  // of the waiting lanes, oldest first
    std::size_t left;                   // after one more lane
    std::size_t stopped;                // of the waiting lanes, from the oldest
  };
  // In the first case the sixteenth lane still fits, and only the extra one pushes the oldest out:
  // 16 - 1 + 1 = 16. In the second, the 11 s lane is just 10 s old when the next is queued, so it
  // stays until the extra lane comes at t0: 2 - 1 + 1 = 2. In the third, 10 s isn't over the
  // limit, which leaves 2 + 1 = 3.
  const Case cases[] = {
      {"16 waiting: the oldest goes", std::vector<Clock::duration>(16, 1s), 16, 1},
      {"one waited 11 s", {11s, 1s}, 2, 1},
      {"exactly 10 s stays", {10s, 1s}, 3, 0},
      {"a lone old lane stays until another comes", {}, 1, 0},
  };
  for (const auto& c : cases) {
    LaneTable table;
    std::vector<Tracked> waiting(c.ages.size());
    // Each lane is routed at its own back-dated time, so the trimming also runs while the queue
    // fills. The ids differ from one another and none is registered, so every lane has to wait.
    for (std::size_t i = 0; i < c.ages.size(); ++i) route_incoming_lane(table, waiting[i].lane(100 + i, 0), t0 - c.ages[i]);
    route_incoming_lane(table, Tracked{}.lane(99, 2), t0);
    EXPECT_EQ(table.pending_count(), c.left) << c.what;
    std::size_t stopped = 0;
    for (auto& w : waiting) stopped += *w.stopped;
    EXPECT_EQ(stopped, c.stopped) << c.what;
    if (c.stopped) { EXPECT_TRUE(*waiting[0].stopped) << c.what; }
  }
}

TEST(LaneTable, DatagramRouting) {
  auto table = std::make_shared<LaneTable>();
  auto rx = register_lanes(table, 3);
  auto to = datagram_senders(*table, 3);
  ASSERT_TRUE(to);
  EXPECT_FALSE(datagram_session(Bytes(7, 0))) << "7 bytes: dropped before the look-up";
  route_datagram(to->audio, to->control, Bytes(8, 3), false);
  route_datagram(to->audio, to->control, datagram(3, 2), false);
  EXPECT_EQ(rx.audio.size() + rx.control_datagrams.size(), 0u) << "8 bytes, and kind 2, are dropped";

  // More than either queue holds, with nobody receiving: of 20 audio datagrams 16 stay, of 70
  // control datagrams 64, and the rest are dropped without blocking the loop.
  for (int i = 0; i < 20; ++i) route_datagram(to->audio, to->control, datagram(3, 0), false);
  for (int i = 0; i < 70; ++i) route_datagram(to->audio, to->control, datagram(3, 1), true);
  EXPECT_EQ(rx.audio.size(), 16u);
  EXPECT_EQ(rx.control_datagrams.size(), 64u);
  auto c = rx.control_datagrams.try_recv();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->direct);
  // The whole datagram comes through, its 9-byte prefix included.
  EXPECT_EQ(c->bytes, datagram(3, 1));
}

TEST(LaneTable, UnknownKindsAndDroppedReceiversStopTheLane) {
  std::ostringstream out;
  log::install(*log::Filter::parse("tessary_link::lanes=debug"), std::make_shared<spdlog::sinks::ostream_sink_mt>(out),
               {.timestamp = false});
  auto table = std::make_shared<LaneTable>();
  auto rx = register_lanes(table, 5);
  Tracked unknown;
  route_incoming_lane(*table, unknown.lane(5, 5), Clock::now());
  EXPECT_TRUE(*unknown.stopped);
  EXPECT_NE(out.str().find("ignoring a lane this version doesn't know"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("lane=5"), std::string::npos) << out.str();
  // The sink installed above writes into the local `out`, so it has to be replaced before the test
  // returns.
  log::install(log::Filter::default_filter(), std::make_shared<spdlog::sinks::null_sink_mt>(), {});

  // Drops only the receiver. The session stays registered, so the lane below reaches the channel
  // and is refused there instead of being queued as pending.
  rx.bulk.reset();
  Tracked orphan;
  route_incoming_lane(*table, orphan.lane(5, 2), Clock::now());
  EXPECT_TRUE(*orphan.stopped);
}

TEST(LaneTable, ReplacedOrRemovedRegistrationEndsItsReceivers) {
  auto table = std::make_shared<LaneTable>();
  auto first = register_lanes(table, 9);
  ASSERT_TRUE(first.lanes.lock());
  // Registering the same id again replaces the table's entry, which held the only strong senders
  // of the first registration.
  auto second = register_lanes(table, 9);
  EXPECT_TRUE(first.control.is_closed());
  EXPECT_TRUE(first.control_datagrams.is_closed());
  EXPECT_FALSE(first.lanes.lock()) << "its weak copy doesn't revive it";
  EXPECT_FALSE(second.control.is_closed());
  unregister_lanes(*table, 9);
  EXPECT_TRUE(second.video.is_closed());
  EXPECT_EQ(table->session_count(), 0u);
}

// Over the in-memory QUIC pair: the dispatch of a relay connection and a direct acceptor.
class LaneDispatchTest : public ::testing::Test {
 protected:
  // Declared before the connections so that it is destroyed after them; they are created on its
  // executor.
  rt::Runtime runtime_;
  std::shared_ptr<quic::Connection> peer_, local_;
  void SetUp() override { std::tie(peer_, local_) = quic::memory_pair(runtime_.executor()); }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return rt::testing::run_on(runtime_, std::move(aw));
  }
  // Opens a lane of the peer and writes one byte after its header.
  void open(std::uint64_t session, std::uint8_t kind) {
    // The arguments are passed as parameters, which are copied into the coroutine's frame, so the
    // body doesn't depend on the closure object.
    run([](std::shared_ptr<quic::Connection> c, std::uint64_t s, std::uint8_t k) -> asio::awaitable<void> {
      auto lane = co_await open_lane(*c, s, k);
      // Thrown because gtest's ASSERT macros contain a plain return, which a coroutine can't have.
      if (!lane) throw std::runtime_error(lane.error().to_string());
      std::uint8_t b = 42;
      co_await (*lane)->write({&b, 1});
      (void)(*lane)->finish();
    }(peer_, session, kind));
  }
  // The same, keeping the lane open, to learn whether the other side stops it.
  std::unique_ptr<quic::SendStream> open_held(std::uint64_t session, std::uint8_t kind) {
    return run([](std::shared_ptr<quic::Connection> c, std::uint64_t s,
                  std::uint8_t k) -> asio::awaitable<std::unique_ptr<quic::SendStream>> {
      auto lane = co_await open_lane(*c, s, k);
      if (!lane) throw std::runtime_error(lane.error().to_string());
      std::uint8_t b = 42;
      co_await (*lane)->write({&b, 1});
      co_return std::move(*lane);
    }(peer_, session, kind));
  }
  // How the peer's lane ended: nullopt while it is still open after `limit`.
  std::optional<quic::QStatus> lane_end(quic::SendStream& lane, std::chrono::seconds limit) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called at once with arguments that outlive the blocking run
    return run([](quic::SendStream& s, std::chrono::seconds l) -> asio::awaitable<std::optional<quic::QStatus>> {
      co_return co_await rt::with_timeout(l, s.wait_acked());
    }(lane, limit));
  }
  std::optional<LaneArrival> next(rt::Receiver<LaneArrival>& rx) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called at once with arguments that outlive the blocking run
    return run([](rt::Receiver<LaneArrival>& r) -> asio::awaitable<std::optional<LaneArrival>> {
      auto got = co_await rt::with_timeout(5s, r.recv());
      // A timeout and a closed channel both come out as nullopt, so a test that expects a lane
      // fails on either.
      co_return got ? std::move(*got) : std::nullopt;
    }(rx));
  }
};

// Both sessions register before the peer opens anything, so their lanes go straight into the
// channels. Ids and kinds are crossed between the two sessions so that a mix-up of either would
// show.
TEST_F(LaneDispatchTest, RoutesLanesAndDatagramsOfTheRelayConnectionBySession) {
  auto dispatch = spawn_lane_dispatch(local_, runtime_.executor());
  auto a = register_lanes(dispatch.table(), 1);
  auto b = register_lanes(dispatch.table(), 2);
  open(2, 0);
  open(1, 2);
  ASSERT_TRUE(peer_->send_datagram(datagram(1, 1)));
  ASSERT_TRUE(peer_->send_datagram(datagram(2, 0)));
  auto lane_b = next(b.control);
  ASSERT_TRUE(lane_b);
  EXPECT_FALSE(lane_b->direct);
  ASSERT_TRUE(next(a.bulk));
  // Datagrams are handled by a task of their own, so their arrival has no fixed order relative to
  // the lanes and is polled for.
  ASSERT_TRUE(rt::testing::eventually([&] { return a.control_datagrams.size() == 1 && b.audio.size() == 1; }));
  EXPECT_EQ(a.audio.size() + b.control_datagrams.size(), 0u);

  open(3, 1);  // nobody registered yet
  ASSERT_TRUE(rt::testing::eventually([&] { return dispatch.table()->pending_count() == 1; }));

  // Closing the connection makes both the accept and the datagram reads fail; their tasks then
  // return and wait() completes.
  peer_->close(0, "done");
  run(dispatch.wait());
}

TEST_F(LaneDispatchTest, DirectAcceptorServesOneSession) {
  auto table = std::make_shared<LaneTable>();
  auto mine = register_lanes(table, 1);
  auto other = register_lanes(table, 2);
  // The acceptor needs strong senders, which lock() yields while session 1 is registered. It runs
  // beside the test on a strand, and the future reports its end.
  auto done = asio::co_spawn(asio::make_strand(runtime_.executor()),
                             accept_lanes(local_, 1, *mine.lanes.lock()), asio::use_future);
  auto foreign = open_held(2, 0);  // another session's lane: stopped although that session exists
  open(1, 0);
  // Sent ahead of the datagram for session 1 and carrying an id that is registered in the table,
  // though the acceptor never consults the table.
  ASSERT_TRUE(peer_->send_datagram(datagram(2, 1)));
  ASSERT_TRUE(peer_->send_datagram(datagram(1, 1)));
  auto got = next(mine.control);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->direct);
  ASSERT_TRUE(rt::testing::eventually([&] { return mine.control_datagrams.size() == 1; }));
  EXPECT_TRUE(mine.control_datagrams.try_recv()->direct);
  EXPECT_EQ(other.control.size() + other.control_datagrams.size(), 0u);
  // The acceptor stops that lane (its peer learns so), where a lane routed anywhere would stay open.
  auto ended = lane_end(*foreign, 60s);
  // Three outcomes are told apart: no value means the lane was still open after the limit, a good
  // status means it ended normally, and only an error of kind stream_stopped shows that the
  // acceptor refused it.
  ASSERT_TRUE(ended) << "the other session's lane was never stopped";
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().kind, quic::ErrorKind::stream_stopped) << ended->error().to_string();
  peer_->close(0, "done");
  // Waits with a limit, so an acceptor that doesn't end on the close fails the check here.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tessary::link
