/*
 * Checks the path registry, the direct writer and the control datagrams over in-memory connection
 * pairs, where what goes in at the local end is read at the peer end. Each test starts with a
 * fresh registry holding only the relay; a test installs the direct connection itself, with a lane
 * opened on it first. Coroutines run through a blocking helper, so test bodies read as sequential
 * steps, except for the one writer spawned to run beside its test.
 */
#include "link/session/paths.h"

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "base/rt/timeout.h"
#include "link/testing/memory_quic.h"
#include "link/secure/crypto.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Eight bytes a frame, which the lane's byte count in the writer test relies on.
SharedFrame tagged_frame(std::uint8_t tag) { return std::make_shared<const Bytes>(Bytes{4, 0, 0, 0, tag, tag, tag, tag}); }

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests give this same key to sealer and opener, so nothing depends on its value.
    crypto::random_bytes(key_.span());
    std::tie(relay_local_, relay_peer_) = quic::memory_pair(runtime_.executor());
    std::tie(direct_local_, direct_peer_) = quic::memory_pair(runtime_.executor());
    paths_ = std::make_shared<PathRegistry>(relay_local_);
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return rt::testing::run_on(runtime_, std::move(aw));
  }
  std::unique_ptr<quic::SendStream> open_direct_lane() {
    auto s = run(direct_local_->open_uni());
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // Everything the peer reads from the next lane it accepts on the direct connection, up to
  // its end, or the error that ended it.
  std::pair<Bytes, bool> read_direct_lane() {
    return run([](std::shared_ptr<quic::Connection> c) -> asio::awaitable<std::pair<Bytes, bool>> {
      auto s = co_await c->accept_uni();
      if (!s) co_return std::pair{Bytes{}, false};
      Bytes all, buf(4096);
      for (;;) {
        auto n = co_await rt::with_timeout(5s, (*s)->read_some(buf));
        // The outer failure is the 5 s timeout, the inner one a read error; either returns what
        // came so far with false. A read of 0 bytes is the finished lane, and only that gives
        // true.
        if (!n || !*n) co_return std::pair{all, false};
        if (**n == 0) co_return std::pair{all, true};
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(**n));
      }
    }(direct_peer_));
  }
  std::optional<Bytes> datagram(quic::Connection& c) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called at once with arguments that outlive the blocking run
    return run([](quic::Connection& c) -> asio::awaitable<std::optional<Bytes>> {
      // Absence can only be shown by waiting, so a check that no datagram came costs the full 200
      // ms.
      auto d = co_await rt::with_timeout(200ms, c.read_datagram());
      if (!d || !*d) co_return std::nullopt;
      co_return std::move(**d);
    }(c));
  }

  rt::Runtime runtime_;
  Secret32 key_;
  std::shared_ptr<quic::Connection> relay_local_, relay_peer_, direct_local_, direct_peer_;
  std::shared_ptr<PathRegistry> paths_;
};

TEST_F(Paths, InstalledIsNotActiveUntilSwitched) {
  EXPECT_FALSE(paths_->current_path());
  paths_->send_on_direct(tagged_frame(1));  // nothing installed: nothing happens
  // The writer state is kept but not run: this test looks only at the registry, and holding the
  // receiver keeps the channel open.
  auto w = paths_->set_direct_path(direct_local_, open_direct_lane());
  EXPECT_EQ(paths_->current_path(), direct_local_);
  EXPECT_FALSE(paths_->direct_connection());

  FlowSlot flow;
  auto state = std::make_shared<FlowState>();
  flow.set(FlowControl(state));
  // An int serves as the request type; the values 7, 8 and 9 tell which switch sent what.
  auto [tx, rx] = rt::channel<int>(2);
  rt::WeakSender<int> weak(tx);
  switch_media_path(*paths_, flow, weak, 7, true, true);
  EXPECT_EQ(paths_->direct_connection(), direct_local_);
  EXPECT_EQ(rx.try_recv(), 7);

  paths_->clear_direct_path();
  EXPECT_FALSE(paths_->current_path());
  // Recorded as sent first, so that zero in flight after the switch shows a reset and not an
  // untouched state.
  flow_record_sent(*state, 100, FlowClock::now());
  switch_media_path(*paths_, flow, weak, 8, true, true);
  EXPECT_FALSE(paths_->direct_connection()) << "nothing installed to switch to";
  EXPECT_EQ(state->view().in_flight, 0u) << "flow control reset all the same";
  EXPECT_EQ(rx.try_recv(), 8);
  // With the session's channel gone the keyframe request is dropped, and the switch and the reset
  // happen all the same.
  tx.reset();
  auto again = paths_->set_direct_path(direct_local_, open_direct_lane());
  flow_record_sent(*state, 100, FlowClock::now());
  switch_media_path(*paths_, flow, weak, 9, true, true);
  EXPECT_EQ(paths_->direct_connection(), direct_local_);
  EXPECT_EQ(state->view().in_flight, 0u);
  // With tx reset, no strong sender is left for the weak handle to lock.
  EXPECT_FALSE(weak.lock());
  EXPECT_FALSE(rx.try_recv()) << "no request reached the ended channel";
}

TEST_F(Paths, WriterQueueBoundAndASecondPathFinishesTheFirstWriter) {
  auto first = paths_->set_direct_path(direct_local_, open_direct_lane());
  // No writer runs yet, so nothing drains: copies 0 to 63 fill the 64 places, and the one tagged
  // 64 is dropped without closing anything.
  for (int i = 0; i < 65; ++i) paths_->send_on_direct(tagged_frame(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(first.frames.size(), 64u) << "the 65th copy is dropped";
  auto writer = asio::co_spawn(asio::make_strand(runtime_.executor()), path_writer(std::move(first)), asio::use_future);
  // Replacing the path drops the first channel's sending end. The first writer still sends its 64
  // queued frames, then sees the end and finishes, so its future becomes ready; without the
  // replacement it would wait for more.
  auto second = paths_->set_direct_path(direct_local_, open_direct_lane());
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  auto [bytes, finished] = read_direct_lane();
  EXPECT_TRUE(finished) << "the replaced writer finishes its lane";
  EXPECT_EQ(bytes.size(), 64u * 8);
  EXPECT_TRUE(paths_->has_direct_writer());
  second.frames.reset();  // as if that writer had ended
  // The registry learns of the closed channel only by trying to send, so this call is needed
  // before has_direct_writer() turns false.
  paths_->send_on_direct(tagged_frame(0));
  EXPECT_FALSE(paths_->has_direct_writer()) << "an ended writer is removed";
  EXPECT_EQ(paths_->current_path(), direct_local_) << "the connection stays installed";
}

TEST_F(Paths, ControlDatagramBytes) {
  FrameSealer sealer(key_);
  auto d = seal_datagram(sealer, 0x0102030405060708, 1, Bytes{0x82, 0x00, 0x81, 0x05});
  ASSERT_TRUE(d);
  // Id, kind, payload and the 24 bytes added by sealing: 37 in all.
  EXPECT_EQ(d->size(), 8u + 1 + 4 + 24);
  EXPECT_EQ(Bytes(d->begin(), d->begin() + 9), (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 1}));
  // Only the part from offset 9 was sealed, so the opener must get it without the header. It opens
  // in place: afterwards `sealed` holds just the 4 payload bytes.
  Bytes sealed(d->begin() + 9, d->end());
  FrameOpener opener(key_, ReplayMode::Windowed);
  ASSERT_TRUE(open_session_frame(opener, sealed));
  EXPECT_EQ(sealed, (Bytes{0x82, 0x00, 0x81, 0x05}));
}

TEST_F(Paths, ControlDatagramGoesOnceOnTheRelayOrTwiceWithADirectPath) {
  auto sender = std::make_shared<ControlDatagramSender>(FrameSealer(key_), 44, paths_);
  const proto::ControllerDatagram ack{proto::ControllerDatagram::Ack{300, 70000}};
  send_control_datagram(*sender, ack);
  EXPECT_TRUE(datagram(*relay_peer_));
  EXPECT_FALSE(datagram(*direct_peer_));

  // Media is not switched in this test: an installed direct path is enough for control datagrams
  // to go there too.
  auto w = paths_->set_direct_path(direct_local_, open_direct_lane());
  send_control_datagram(*sender, ack);
  auto via_relay = datagram(*relay_peer_);
  auto via_direct = datagram(*direct_peer_);
  ASSERT_TRUE(via_relay && via_direct);
  // Sealing once per path would use a new nonce each time, and the copies would differ.
  EXPECT_EQ(*via_relay, *via_direct) << "sealed once";
  // The receiver's one windowed opener takes whichever copy comes first.
  FrameOpener opener(key_, ReplayMode::Windowed);
  Bytes a(via_direct->begin() + 9, via_direct->end()), b(via_relay->begin() + 9, via_relay->end());
  ASSERT_TRUE(open_session_frame(opener, a));
  EXPECT_EQ(proto::decode_controller_datagram(a), ack);
  auto second = open_session_frame(opener, b);
  // The second copy carries a nonce the opener has already taken, so it is refused and the
  // receiver acts on the datagram once.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "a session frame was dropped, reordered or replayed");

  auto pong = make_pong_callback(sender);
  pong(5);
  auto p = datagram(*relay_peer_);
  ASSERT_TRUE(p);
  // The Pong for 5 encodes to 4 bytes, hence 37 again.
  EXPECT_EQ(p->size(), 8u + 1 + 4 + 24);
}

}  // namespace
}  // namespace tessary::link
