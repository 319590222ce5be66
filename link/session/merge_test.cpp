/*
 * Tests lane merging at two levels. The Merge tests feed sealed frames straight to merge_event and
 * collect what reorder_video releases, so order, gaps and limits are checked without streams. The
 * MergeStreams tests send arrivals through the forwarder, the stream readers and the feed, and
 * take frames with merge_lanes. Both levels share one random key between sealing and opening,
 * carry each frame's counter inside its body so that the output can be identified, and use a
 * merger clock that stands still unless a test moves it.
 */
#include "link/session/merge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "link/session/arrived_stream.h"
#include "link/testing/memory_quic.h"
#include "link/secure/crypto.h"
#include "proto/media/media.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using proto::LaneKind;

// Seals test frames with the key that merger() gives to the opener. Each call makes a new sealer
// starting at the wanted counter, so a test can produce counters out of order, leave some out, or
// seal the same one again for a second path.
struct Keys {
  Secret32 key;
  Keys() { crypto::random_bytes(key.span()); }
  Bytes sealed(std::uint64_t counter, Bytes plain) const {
    FrameSealer s(key, counter);
    return *host_seal_frame(s, plain);
  }
  // The counter is the third byte of the body, where take() and drain() read it back. It is one
  // byte wide, so counters up to 255 stay distinct.
  Bytes control(std::uint64_t counter) const { return sealed(counter, {0x82, 0x05, static_cast<std::uint8_t>(counter)}); }
  Bytes video(std::uint64_t counter, bool keyframe = false) const {
    proto::MediaHeader h;
    h.flags = keyframe ? 1 : 0;
    h.seq = static_cast<std::uint32_t>(counter);
    auto f = proto::build_media_frame(h, Bytes(10, 0x55));
    // A merger frame carries no length prefix, so the four bytes that build_media_frame puts in
    // front are left out before sealing.
    return sealed(counter, Bytes(f.begin() + 4, f.end()));
  }
};

// The arrival stamp is 0, as these tests don't look at it.
MergeEvent frame(Bytes b, bool direct) { return MergeEvent{MergeEvent::Frame{std::move(b), 0, direct}}; }

// A merger whose clock the test moves.
class Merge : public ::testing::Test {
 public:
  // The tasks end on their own once their streams and the arrivals are gone.
  void TearDown() override {
    // The forwarder ends when its sender is gone, and readers end when their streams do, so both
    // come before the wait, which would otherwise not return. The test's merger is a local of the
    // test body and already destroyed; its feed is closed, so a task still holding events stops at
    // its next push.
    arrivals_.reset();
    end_streams();
    rt::testing::run_on(runtime_, tasks_->wait());
  }
  // The plain Merge tests attach no streams. MergeStreams overrides this to close the connection
  // under its readers.
  virtual void end_streams() {}
  // Storing the new sender drops the one from an earlier call, which lets the earlier merger's
  // forwarder finish. Tests that build a merger per case rely on this.
  std::unique_ptr<LaneMerger> merger(LaneKind kind, bool video) {
    auto [tx, rx] = rt::channel<LaneArrival>(rt::kUnbounded);
    arrivals_ = std::move(tx);
    MergeOptions o;
    o.now = [this] { return now_; };
    // Video frames are opened as they arrive, possibly out of order, so their opener needs a
    // replay window. The other lanes open frames at delivery, in counter order, and use the strict
    // mode.
    return std::make_unique<LaneMerger>(kind, video, FrameOpener(keys_.key, video ? ReplayMode::Windowed : ReplayMode::Strict),
                                        std::move(rx), tasks_, o);
  }
  // Counters delivered by reorder_video now, with their gap flags.
  std::vector<std::pair<std::uint64_t, bool>> take(LaneMerger& m, bool video) {
    std::vector<std::pair<std::uint64_t, bool>> out;
    for (;;) {
      auto r = reorder_video(m, now_);
      EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
      if (!r || !*r) return out;
      // A video body has its sequence number in the four bytes at offset 4, and frame_length
      // serves here to read them as a 32-bit number. Keys::video sets that number to the counter.
      std::uint64_t id = video ? proto::frame_length((*r)->body.data() + 4) : (*r)->body[2];
      out.emplace_back(id, (*r)->gap);
    }
  }

  // Declared before tasks_, which takes its executor on construction, and so destroyed after it.
  rt::Runtime runtime_;
  std::shared_ptr<rt::TaskSet> tasks_ = std::make_shared<rt::TaskSet>(runtime_.executor());
  rt::Sender<LaneArrival> arrivals_;
  Keys keys_;
  // Read by each merger through the callback in its options. It moves only when a test adds to it,
  // so gap waits are exact and don't depend on how fast the test runs.
  MergeClock::time_point now_ = MergeClock::now();
};

using Seq = std::vector<std::pair<std::uint64_t, bool>>;

// The window is 4194304 divided by the lane's frame budget, held between 2 and 16. Control's small
// budget reaches the upper limit, while the budgets of Video and Bulk leave room for just two
// frames.
TEST(MergeWindow, ByLaneKind) {
  EXPECT_EQ(merge_window(LaneKind::Control), 16u);
  EXPECT_EQ(merge_window(LaneKind::Video), 2u);
  EXPECT_EQ(merge_window(LaneKind::Bulk), 2u);
}

TEST_F(Merge, ControlFramesMergeAcrossPaths) {
  auto m = merger(LaneKind::Control, false);
  for (std::uint64_t c = 0; c < 5; ++c) {
    ASSERT_TRUE(merge_event(*m, frame(keys_.control(c), false)));
    EXPECT_EQ(take(*m, false), (Seq{{c, false}}));
  }
  for (std::uint64_t c = 5; c < 8; ++c) ASSERT_TRUE(merge_event(*m, frame(keys_.control(c), true)));
  EXPECT_EQ(take(*m, false), (Seq{{5, false}, {6, false}, {7, false}})) << "the direct copies go at once";
  // The relay's copies lose the race: dropped silently and never opened (garbage would fail
  // authentication if it were).
  for (std::uint64_t c = 5; c < 8; ++c) {
    Bytes losing = keys_.control(c);
    // The counter lies at the end of a sealed frame, so damaging the first byte leaves it readable
    // and the copy can still be recognised as already delivered.
    losing[0] ^= 0xFF;
    EXPECT_TRUE(merge_event(*m, frame(losing, false)));
  }
  EXPECT_EQ(m->held_frames(), 0u);

}

// A relay stream carries the lane in order, so a jump from 7 to 9 on it is an error. A direct
// stream may run ahead of the relay, so its frame 9 is held until 7 and 8 have come.
TEST_F(Merge, RelayFramesMustBeNextDirectOnesWait) {
  auto up_to_seven = [&] {
    auto m = merger(LaneKind::Control, false);
    for (std::uint64_t c = 0; c < 7; ++c) {
      EXPECT_TRUE(merge_event(*m, frame(keys_.control(c), false)));
      take(*m, false);
    }
    return m;
  };
  auto relay = up_to_seven();
  auto bad = merge_event(*relay, frame(keys_.control(9), false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "a session frame was dropped or reordered");

  auto direct = up_to_seven();
  ASSERT_TRUE(merge_event(*direct, frame(keys_.control(9), true)));
  EXPECT_TRUE(take(*direct, false).empty());
  ASSERT_TRUE(merge_event(*direct, frame(keys_.control(7), false)));
  // Frame 8 is still missing, so 9 stays held. Only video gives up on a gap; this lane waits for
  // as long as it takes.
  EXPECT_EQ(take(*direct, false), (Seq{{7, false}}));
  ASSERT_TRUE(merge_event(*direct, frame(keys_.control(8), false)));
  EXPECT_EQ(take(*direct, false), (Seq{{8, false}, {9, false}}));
}

TEST_F(Merge, VideoGapsWaitThenSkip) {
  std::ostringstream out;
  log::install(*log::Filter::parse("tessary_link::merge=debug"), std::make_shared<spdlog::sinks::ostream_sink_mt>(out),
               {.timestamp = false});
  struct Case {
    const char* what;
    std::vector<std::uint64_t> frames;  // after 0..10 were delivered; 11 is missing
    std::optional<std::uint64_t> keyframe;
    // What the first take() releases, with the clock unmoved since the frames came in.
    Seq at_once;
    Seq after_a_second;
    const char* line;
  };
  const Case cases[] = {
      {"no keyframe: wait, then give up", {12, 13}, std::nullopt, {}, {{12, true}, {13, false}},
       "video: gave up waiting for frames from=11 to=12"},
      {"a keyframe behind the gap: skip to it", {12, 13}, 13, {{13, false}}, {}, "video: skipping to a keyframe from=11 to=13"},
  };
  for (const auto& c : cases) {
    out.str("");
    auto m = merger(LaneKind::Video, true);
    for (std::uint64_t i = 0; i <= 10; ++i) ASSERT_TRUE(merge_event(*m, frame(keys_.video(i), false)));
    ASSERT_EQ(take(*m, true).size(), 11u);
    // An empty `keyframe` equals no counter, so the first case marks none of its frames.
    for (auto i : c.frames) ASSERT_TRUE(merge_event(*m, frame(keys_.video(i, c.keyframe == i), true)));
    // This call also opens the gap: the wait is counted from the first pass that finds 11 missing,
    // not from the arrival of 12.
    EXPECT_EQ(take(*m, true), c.at_once) << c.what;
    // One millisecond short of kVideoGapWait. The next step lands exactly on the limit, where the
    // wait is over, since the merger goes on waiting only while the time is below start plus wait.
    // Frame 12 then carries the gap flag, and 13 follows it in order without one.
    now_ += 999ms;
    EXPECT_TRUE(take(*m, true).empty()) << c.what;
    now_ += 1ms;
    EXPECT_EQ(take(*m, true), c.after_a_second) << c.what;
    EXPECT_EQ(m->held_frames(), 0u) << c.what << ": 12 is released unseen behind a keyframe";
    EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
  }
  // The sink writes into `out`, which ends with this test, so logging is pointed elsewhere first.
  log::install(log::Filter::default_filter(), std::make_shared<spdlog::sinks::null_sink_mt>(), {});
}

// The limit is on frames held, not on time: 63 may wait, and the 64th ends the wait although the
// clock hasn't moved. The merger skips from the missing 0 to 1, flagged as a gap, and 2 to 64
// follow in order, which makes 64 frames.
TEST_F(Merge, SixtyFourHeldVideoFramesGiveUpAtOnce) {
  auto m = merger(LaneKind::Video, true);
  for (std::uint64_t i = 1; i <= 63; ++i) ASSERT_TRUE(merge_event(*m, frame(keys_.video(i), false)));
  EXPECT_TRUE(take(*m, true).empty()) << "63 held: still waiting for 0";
  ASSERT_TRUE(merge_event(*m, frame(keys_.video(64), false)));
  auto got = take(*m, true);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), (std::pair<std::uint64_t, bool>{1, true}));
}

// Real streams over the in-memory QUIC pair, read by the merge readers.
class MergeStreams : public Merge {
 public:
  void SetUp() override { std::tie(peer_, local_) = quic::memory_pair(runtime_.executor()); }
  // Closing the connection ends reads on streams that a test left open, so that TearDown's wait
  // can return.
  void end_streams() override { peer_->close(0, "done"); }
  struct Lane {
    std::unique_ptr<quic::SendStream> send;
  };
  // A peer stream handed to the merger as an arrival.
  Lane attach(bool direct) {
    // The connections are passed as parameters rather than captured, which keeps them in the
    // coroutine's own frame. The write of no bytes comes before the accept because in QUIC the
    // accepting side learns of a new stream only from a frame sent on it.
    auto [send, recv] = rt::testing::run_on(
        runtime_, [](std::shared_ptr<quic::Connection> p, std::shared_ptr<quic::Connection> l)
                      -> asio::awaitable<std::pair<std::unique_ptr<quic::SendStream>, std::unique_ptr<quic::RecvStream>>> {
          auto s = co_await p->open_uni();
          std::uint8_t none = 0;
          co_await (*s)->write({&none, 0});
          auto r = co_await l->accept_uni();
          co_return std::pair{std::move(*s), std::move(*r)};
        }(peer_, local_));
    // This only queues the stream. Its reader starts when the merger handles the arrival, which
    // happens inside drain(), so bytes written before that wait in the stream.
    EXPECT_EQ(arrivals_.try_send(LaneArrival{std::move(recv), direct}), rt::SendResult::Ok);
    return Lane{std::move(send)};
  }
  // Sends one frame as the readers expect it: a four-byte length that counts the sealed bytes
  // alone, then those bytes. `cut` counts the length too, so 4 sends only the length and 6 adds
  // two bytes of the frame.
  void write(Lane& l, const Bytes& sealed, std::size_t cut = SIZE_MAX) {
    Bytes f(4);
    std::uint32_t n = static_cast<std::uint32_t>(sealed.size());
    std::memcpy(f.data(), &n, 4);
    f.insert(f.end(), sealed.begin(), sealed.end());
    if (cut < f.size()) f.resize(cut);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called at once with arguments that outlive the blocking run
    rt::testing::run_on(runtime_, [](quic::SendStream& s, Bytes f) -> asio::awaitable<void> {
      (void)co_await s.write(f);
    }(*l.send, std::move(f)));
  }
  // Every frame until the lane ends or fails (or `limit` frames): counters, then "end" or the
  // error ("" at the limit).
  std::pair<std::vector<std::uint64_t>, std::string> drain(LaneMerger& m, bool video, std::size_t limit = SIZE_MAX) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called at once with arguments that outlive the blocking run
    return rt::testing::run_on(runtime_, [](LaneMerger& m, bool video, std::size_t limit)
                                             -> asio::awaitable<std::pair<std::vector<std::uint64_t>, std::string>> {
      std::vector<std::uint64_t> got;
      while (got.size() < limit) {
        auto f = co_await merge_lanes(m);
        if (!f) co_return std::pair{got, f.error().to_string()};
        if (!*f) co_return std::pair{got, std::string("end")};
        got.push_back(video ? proto::frame_length((*f)->body.data() + 4) : (*f)->body[2]);
      }
      co_return std::pair{got, std::string()};
    }(m, video, limit));
  }
  std::shared_ptr<quic::Connection> peer_, local_;
};

// The control lane follows its relay stream, whatever its direct stream does.
TEST_F(MergeStreams, ControlLaneEndsWithTheRelayStream) {
  struct Case {
    const char* what;
    std::size_t direct_cut;  // bytes of the direct copy of frame 0 written before a reset
  };
  // The lane ends once the relay's end has been taken in, even with the direct stream still
  // attached. A cut of 10 leaves the length and six sealed bytes before the reset; that error is
  // logged and the lane goes on. Frame 0 comes out once, from whichever path delivers it whole.
  for (const Case& c : {Case{"a direct stream still open", SIZE_MAX}, Case{"a direct stream dies mid-frame", 10}}) {
    auto m = merger(LaneKind::Control, false);
    auto relay = attach(false);
    auto direct = attach(true);
    write(direct, keys_.control(0), c.direct_cut);
    if (c.direct_cut != SIZE_MAX) direct.send->reset(3);
    write(relay, keys_.control(0));
    write(relay, keys_.control(1));
    (void)relay.send->finish();
    auto [got, how] = drain(*m, false);
    EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1})) << c.what;
    EXPECT_EQ(how, "end") << c.what;
  }
}

// For video the relay's end isn't enough: the lane lasts until no direct stream is attached and no
// frame is held. If frame 1 overtakes frame 0 it is held, and with the clock standing still that
// wait can't run out.
TEST_F(MergeStreams, VideoLaneGoesOnOverTheDirectStreamAfterTheRelayEnds) {
  auto m = merger(LaneKind::Video, true);
  auto relay = attach(false);
  auto direct = attach(true);
  write(relay, keys_.video(0, true));
  write(direct, keys_.video(1));
  // Frame 1 delivered: the direct stream is attached before the relay's end comes.
  EXPECT_EQ(drain(*m, true, 2).first, (std::vector<std::uint64_t>{0, 1}));
  (void)relay.send->finish();
  write(direct, keys_.video(2));
  (void)direct.send->finish();
  arrivals_.reset();
  auto [got, how] = drain(*m, true);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(how, "end");
}

TEST_F(MergeStreams, RelayStreamErrorsEndTheLane) {
  struct Case {
    const char* what;
    void (*fault)(MergeStreams&, Lane&);
    std::string error;
  };
  const Case cases[] = {
      {"reset by the peer", [](MergeStreams&, Lane& l) { l.send->reset(7); }, "reset"},
      {"ends inside a frame",
       [](MergeStreams& t, Lane& l) {
         // Six bytes are the length and the first two bytes of the frame, so the reader knows how
         // much is missing when the stream ends.
         t.write(l, t.keys_.control(1), 6);
         (void)l.send->finish();
       },
       "early eof"},
      {"a length above the lane's budget",
       [](MergeStreams& t, Lane& l) {
         // Sealing adds 24 bytes, so the announced length is 65537. Just the four length bytes are
         // sent: the reader must refuse on the length alone, before it waits for any of the frame.
         Bytes big(65537 - 24, 0);
         t.write(l, t.keys_.sealed(1, big), 4);
       },
       "message too large: 65537 bytes"},
  };
  for (const auto& c : cases) {
    auto m = merger(LaneKind::Control, false);
    auto relay = attach(false);
    write(relay, keys_.control(0));
    c.fault(*this, relay);
    auto [got, how] = drain(*m, false);
    EXPECT_LE(got.size(), 1u) << c.what;  // a reset may drop what was queued before it
    // Searched for as part of the message, since a reset's text may hold more than the word.
    EXPECT_NE(how.find(c.error), std::string::npos) << c.what << ": " << how;
  }
}

// The readers take frames however the stream's bytes come: split anywhere, several to a read,
// or longer than a read buffer; the same frames on a second path come out once.
TEST_F(MergeStreams, FramesSplitAnywhereComeOutWholeAndOnce) {
  auto lane = std::make_shared<Bytes>();
  for (std::uint64_t c = 0; c < 6; ++c) {
    // Frame 3 is longer than the 64 KiB read buffer, so it is read into a buffer of its own, and
    // the length after it is then read alone. The other bodies are 5 to 10 bytes, so several fit
    // in one read.
    Bytes body(c == 3 ? 100000 : 5 + c, static_cast<std::uint8_t>(c));
    body[2] = static_cast<std::uint8_t>(c);  // the id drain() reads
    Bytes sealed = keys_.sealed(c, body);
    Bytes len(4);
    const auto n = static_cast<std::uint32_t>(sealed.size());
    std::memcpy(len.data(), &n, 4);
    lane->insert(lane->end(), len.begin(), len.end());
    lane->insert(lane->end(), sealed.begin(), sealed.end());
  }
  // Chunks of 1 and 3 bytes are smaller than a length prefix, so the reader has to keep a partial
  // length and read on. With no limit, the first read can hold frames 0 to 2 whole, a batch of
  // three for Bulk's window of two, so the push has to wait for room.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, SIZE_MAX}) {
    for (int paths : {1, 2}) {
      auto m = merger(LaneKind::Bulk, false);
      for (int p = 0; p < paths; ++p)
        ASSERT_EQ(arrivals_.try_send(LaneArrival{std::make_unique<ArrivedStream>(lane, chunk), p == 1}),
                  rt::SendResult::Ok);
      arrivals_.reset();
      auto [got, how] = drain(*m, false);
      EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5})) << chunk << " " << paths;
      EXPECT_EQ(how, "end") << chunk << " " << paths;
    }
  }
  // Ending two bytes into a length is an early end, not a clean one.
  auto cut = std::make_shared<Bytes>(lane->begin(), lane->begin() + 4 + 5 + 24 + 2);
  auto m = merger(LaneKind::Bulk, false);
  ASSERT_EQ(arrivals_.try_send(LaneArrival{std::make_unique<ArrivedStream>(cut, 1), false}), rt::SendResult::Ok);
  auto [got, how] = drain(*m, false);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(how, "early eof");
}

// Neither stream carries a frame, so the error comes from attaching the second one. It reaches the
// caller through merge_lanes as the lane's own failure.
TEST_F(MergeStreams, SecondRelayStreamIsRefused) {
  auto m = merger(LaneKind::Bulk, false);
  auto first = attach(false);
  auto second = attach(false);
  auto [got, how] = drain(*m, false);
  EXPECT_EQ(how, "the relay opened Bulk twice");
}

}  // namespace
}  // namespace tessary::link
