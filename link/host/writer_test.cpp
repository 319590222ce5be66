#include "link/host/writer.h"

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/test_util.h"
#include "link/secure/crypto.h"
#include "link/session/lane_header.h"
#include "link/session/lanes.h"
#include "link/testing/memory_quic.h"
#include "proto/media/media.h"

namespace tessary::link::host {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

MediaRecord record(proto::MediaKind kind, std::size_t payload, std::uint32_t seq) {
  proto::MediaHeader h;
  h.kind = kind;
  h.seq = seq;
  return std::make_shared<std::vector<std::uint8_t>>(
      proto::build_media_frame(h, std::vector<std::uint8_t>(payload, static_cast<std::uint8_t>(seq))));
}

// What arrived at one peer connection: bytes per lane kind and datagrams.
struct Peer {
  std::mutex m;
  std::map<int, std::size_t> lane_bytes;  // by kind
  int lanes_opened[3] = {0, 0, 0};
  std::size_t datagrams = 0;
  bool read_video = true;
  std::vector<std::uint8_t> video;  // the video lane's bytes, when kept
  bool keep_video = false;

  void serve(rt::TaskSet& tasks, std::shared_ptr<quic::Connection> c) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
    tasks.spawn([this, c, &tasks]() -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await c->accept_uni();
        if (!s) co_return;
        auto lane = co_await read_lane_header(std::move(*s));
        if (!lane) continue;
        int kind = lane->header.kind;
        {
          std::lock_guard lock(m);
          ++lanes_opened[kind];
        }
        if (kind == 1 && !read_video) {
          held.push_back(std::move(lane->stream));
          continue;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
        tasks.spawn([this, kind, st = std::shared_ptr<quic::RecvStream>(std::move(lane->stream))]()
                        -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(1 << 16);
          for (;;) {
            auto n = co_await st->read_some(buf);
            if (!n || *n == 0) co_return;
            std::lock_guard lock(m);
            lane_bytes[kind] += *n;
            if (kind == 1 && keep_video) video.insert(video.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          }
        });
      }
    });
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
    tasks.spawn([this, c]() -> asio::awaitable<void> {
      for (;;) {
        auto d = co_await c->read_datagram();
        if (!d) co_return;
        std::lock_guard lock(m);
        ++datagrams;
      }
    });
  }
  std::size_t bytes(int kind) {
    std::lock_guard lock(m);
    return lane_bytes[kind];
  }
  int opened(int kind) {
    std::lock_guard lock(m);
    return lanes_opened[kind];
  }
  std::size_t dgrams() {
    std::lock_guard lock(m);
    return datagrams;
  }
  std::vector<std::unique_ptr<quic::RecvStream>> held;
};

struct WriterEnv {
  rt::Runtime rt{{.workers = 2}};
  rt::TaskSet tasks{rt.executor()};
  std::shared_ptr<quic::Connection> relay, relay_peer, direct, direct_peer;
  Peer at_relay, at_direct;
  std::shared_ptr<PathRegistry> paths;
  std::shared_ptr<SendQueue> queue = std::make_shared<SendQueue>();
  std::optional<SendQueueProducer> producer{std::in_place, queue};
  rt::Sender<MediaRecord> video, audio;
  std::optional<Status> result;
  std::atomic<bool> done{false};
  Secret32 key;

  WriterEnv() {
    std::tie(relay, relay_peer) = quic::memory_pair(rt.executor());
    std::tie(direct, direct_peer) = quic::memory_pair(rt.executor(), quic::MemoryOptions{.stream_window = 65536});
    paths = std::make_shared<PathRegistry>(relay);
  }
  ~WriterEnv() {
    tasks.abort_all();
    rt::testing::run_on(rt, tasks.wait());
  }
  std::unique_ptr<quic::SendStream> lane(quic::Connection& c, proto::LaneKind k) {
    return std::move(*rt::testing::run_on(rt, open_lane(c, 7, k)));
  }
  void start(HostTimings t = {}, std::uint64_t video_counter = 0) {
    at_relay.serve(tasks, relay_peer);
    at_direct.serve(tasks, direct_peer);
    crypto::random_bytes(key.span());
    WriterInputs w;
    w.session_id = 7;
    w.control_sealer.emplace(key);
    w.bulk_sealer.emplace(key);
    w.video_sealer.emplace(key, video_counter);
    w.audio_sealer.emplace(key);
    w.control_lane = lane(*relay, proto::LaneKind::Control);
    w.bulk_lane = lane(*relay, proto::LaneKind::Bulk);
    w.video_lane = lane(*relay, proto::LaneKind::Video);
    w.queue = queue;
    auto [vtx, vrx] = rt::channel<MediaRecord>(2);
    auto [atx, arx] = rt::channel<MediaRecord>(16);
    video = std::move(vtx);
    audio = std::move(atx);
    w.video = std::move(vrx);
    w.audio = std::move(arx);
    w.paths = paths;
    w.timings = t;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
    tasks.spawn([this, w = std::make_shared<WriterInputs>(std::move(w))]() -> asio::awaitable<void> {
      result = co_await run_host_writer(std::move(*w));
      done = true;
    });
  }
  void install_direct(bool media) {
    auto st = paths->set_direct_path(direct, lane(*direct, proto::LaneKind::Control));
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
    tasks.spawn([st = std::make_shared<PathWriterState>(std::move(st))]() mutable -> asio::awaitable<void> {
      co_await path_writer(std::move(*st));
    });
    paths->set_direct_active(media);
  }
  void control_msg() { ASSERT_TRUE(link::queue_host_msg(*queue, proto::HostMsg::AwaitingApproval{})); }
};

struct HostWriter : ::testing::Test, WriterEnv {};

TEST_F(HostWriter, PathsFollowTheRegistry) {
  struct Case {
    const char* what;
    bool installed, media;
    bool control_direct, video_direct;
  } cases[] = {
      {"no direct path", false, false, false, false},
      {"direct path, media on the relay", true, false, true, false},
      {"direct path with media", true, true, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriterEnv f;
    f.start();
    if (c.installed) f.install_direct(c.media);
    f.control_msg();
    for (std::uint32_t i = 0; i < 3; ++i) f.video.send_blocking(record(proto::MediaKind::Video, 1000, i));
    f.audio.send_blocking(record(proto::MediaKind::Audio, 100, 0));
    ASSERT_TRUE(eventually([&] { return f.at_relay.bytes(0) > 0; }));
    ASSERT_TRUE(eventually([&] { return (c.video_direct ? f.at_direct : f.at_relay).bytes(1) >= 3000; }));
    ASSERT_TRUE(eventually([&] { return (c.video_direct ? f.at_direct : f.at_relay).dgrams() == 1; }));
    if (c.control_direct) {
      ASSERT_TRUE(eventually([&] { return f.at_direct.bytes(0) > 0; }));
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(f.at_direct.bytes(0) > 0, c.control_direct);
    EXPECT_EQ(f.at_direct.bytes(1) > 0, c.video_direct);
    EXPECT_EQ(f.at_relay.bytes(1) > 0, !c.video_direct);
    // One direct video lane serves every frame.
    EXPECT_EQ(f.at_direct.opened(1), c.video_direct ? 1 : 0);
  }
}

// Large records are sealed beside the write of the one before them, in reused buffers: the
// controller must still open every frame in counter order with the record it was given.
TEST_F(HostWriter, VideoFramesLeaveInOrderWhateverTheirSizes) {
  at_relay.keep_video = true;
  start();
  const std::size_t sizes[] = {300'000, 70'000, 100, 500'000, 65'536, 65'535, 0, 200'000};
  std::vector<std::size_t> sent;
  std::size_t total = 0;  // each frame: length, media header, payload, tag and counter
  for (std::uint32_t i = 0; i < 40; ++i) {
    sent.push_back(sizes[i % std::size(sizes)]);
    total += 4 + 24 + sent.back() + kSealOverhead;
    video.send_blocking(record(proto::MediaKind::Video, sent.back(), i));
  }
  video.reset();
  producer.reset();
  audio.reset();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_TRUE(*result);
  ASSERT_TRUE(eventually([&] { return at_relay.bytes(1) == total; }));
  std::lock_guard lock(at_relay.m);
  FrameOpener opener(key, ReplayMode::Strict);
  std::span<const std::uint8_t> rest(at_relay.video);
  for (std::uint32_t i = 0; i < sent.size(); ++i) {
    ASSERT_GE(rest.size(), 4u);
    std::size_t len = rest[0] | rest[1] << 8 | rest[2] << 16 | static_cast<std::size_t>(rest[3]) << 24;
    ASSERT_GE(rest.size(), 4 + len);
    std::vector<std::uint8_t> unit(rest.begin() + 4, rest.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    rest = rest.subspan(4 + len);
    ASSERT_TRUE(open_session_frame(opener, unit)) << i;
    auto h = proto::read_media_header(unit);
    ASSERT_TRUE(h) << i;
    EXPECT_EQ(h->seq, i);
    auto payload = proto::media_payload(unit);
    EXPECT_EQ(payload.size(), sent[i]);
    EXPECT_EQ(std::count(payload.begin(), payload.end(), static_cast<std::uint8_t>(i)),
              static_cast<std::ptrdiff_t>(sent[i]));
  }
  EXPECT_TRUE(rest.empty());
}

TEST_F(HostWriter, ASealingFailureEndsTheWriterAfterTheFramesSealedBeforeIt) {
  // Two counters are left: the third record can't be sealed. Records this large are sealed
  // beside the writing of the one before.
  start({}, UINT64_MAX - 2);
  for (std::uint32_t i = 0; i < 3; ++i) (void)video.send_blocking(record(proto::MediaKind::Video, 200'000, i));
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "nonce counter exhausted");
  EXPECT_TRUE(eventually([&] { return at_relay.bytes(1) == 2 * (4 + 24 + 200'000 + kSealOverhead); }));
}

TEST_F(HostWriter, AStalledDirectPathSendsTheFrameOnTheRelayAndRaisesTheFailure) {
  at_direct.read_video = false;  // the direct video lane is never read: writes stall
  HostTimings t;
  t.direct_video = 50ms;
  start(t);
  install_direct(true);
  auto failures = paths->failure().version();
  video.send_blocking(record(proto::MediaKind::Video, 200'000, 1));
  ASSERT_TRUE(eventually([&] { return paths->failure().version() != failures; }));
  ASSERT_TRUE(eventually([&] { return at_relay.bytes(1) >= 200'000; }));
  EXPECT_FALSE(done);
}

// Media went back to the relay while the direct write stalled; the connection is still
// installed, so its failure must still reach the path choice.
TEST_F(HostWriter, ADirectFailureIsRaisedWhileTheConnectionIsInstalledWithMediaMovedBack) {
  at_direct.read_video = false;
  HostTimings t;
  t.direct_video = 300ms;
  start(t);
  install_direct(true);
  auto failures = paths->failure().version();
  video.send_blocking(record(proto::MediaKind::Video, 200'000, 1));
  ASSERT_TRUE(eventually([&] { return at_direct.opened(1) == 1; }));
  paths->set_direct_active(false);
  ASSERT_TRUE(eventually([&] { return at_relay.bytes(1) >= 200'000; }));
  EXPECT_NE(paths->failure().version(), failures);
}

// The failure belongs to the connection that failed: once the registry holds another one, or
// none, the path choice must not move media off a path that never failed. The frame still
// reaches the controller over the relay.
TEST_F(HostWriter, AFailureOnAReplacedOrClearedDirectConnectionRaisesNothing) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "cleared");
    WriterEnv f;
    f.at_direct.read_video = false;
    HostTimings t;
    t.direct_video = 300ms;
    f.start(t);
    f.install_direct(true);
    auto failures = f.paths->failure().version();
    f.video.send_blocking(record(proto::MediaKind::Video, 200'000, 1));
    ASSERT_TRUE(eventually([&] { return f.at_direct.opened(1) == 1; }));
    std::shared_ptr<quic::Connection> newer, newer_peer;
    if (replaced) {
      std::tie(newer, newer_peer) = quic::memory_pair(f.rt.executor());
      (void)f.paths->set_direct_path(newer, f.lane(*newer, proto::LaneKind::Control));
    } else {
      f.paths->clear_direct_path();
    }
    ASSERT_TRUE(eventually([&] { return f.at_relay.bytes(1) >= 200'000; }));
    EXPECT_EQ(f.paths->failure().version(), failures);
    EXPECT_FALSE(f.done);
  }
}

// However the writer ends, later pushes hear that the queue is closed rather than "queued".
TEST_F(HostWriter, BothRowsCloseOnEveryEndOfTheWriter) {
  for (bool aborted : {false, true}) {
    SCOPED_TRACE(aborted ? "aborted" : "a branch failed");
    WriterEnv f;
    f.start({}, UINT64_MAX);  // no counter left: the first video record fails the writer
    if (aborted) {
      f.control_msg();
      ASSERT_TRUE(eventually([&] { return f.at_relay.bytes(0) > 0; }));
      f.tasks.abort_all();
      rt::testing::run_on(f.rt, f.tasks.wait());
    } else {
      (void)f.video.send_blocking(record(proto::MediaKind::Video, 100, 0));
      ASSERT_TRUE(eventually([&] { return f.done.load(); }));
      ASSERT_FALSE(*f.result);
    }
    // One message for each row: control, then bulk.
    for (auto msg : {proto::HostMsg{proto::HostMsg::AwaitingApproval{}}, proto::HostMsg{proto::HostMsg::Clipboard{"x"}}}) {
      auto pushed = link::queue_host_msg(*f.queue, msg);
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error(), SendQueueError::Closed);
    }
  }
}

TEST_F(HostWriter, OversizedSoundIsDroppedAndTheWriterEndsWhenEverythingIsReleased) {
  start();
  audio.send_blocking(record(proto::MediaKind::Audio, 964 - 24, 0));  // a 968-byte record
  audio.send_blocking(record(proto::MediaKind::Audio, 100, 1));
  ASSERT_TRUE(eventually([&] { return at_relay.dgrams() == 1; }));
  control_msg();
  producer.reset();  // the last producer: both rows drain and end
  video.reset();
  audio.reset();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(*result);
  // The writer ends once the message is written; the peer's reader may take it a moment later.
  EXPECT_TRUE(eventually([&] { return at_relay.bytes(0) > 0; }));
}

}  // namespace
}  // namespace tessary::link::host
