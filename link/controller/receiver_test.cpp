// The host stream receiver, message by message: goodbyes, the cursor mirror, video after a
// loss, the round-trip time, the host's clipboard and a failing recording.
#include "link/controller/receiver.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "link/secure/crypto.h"
#include "link/console/recording_tx.h"
#include "link/controller/test_queue.h"
#include "link/controller/test_session.h"
#include "link/controller/record_check.h"

namespace tessary::link {
namespace {

using proto::ControllerMsg;
using proto::HostMsg;
using proto::Problem;
using proto::ProblemKind;

struct FakeClipboard : ClipboardProvider {
  std::vector<std::string> written;
  std::optional<std::string> clipboard_watch() override { return std::nullopt; }
  void clipboard_write(std::string text) override { written.push_back(std::move(text)); }
};

struct Rx {
  std::shared_ptr<testing::RecordingConsole> console = std::make_shared<testing::RecordingConsole>();
  std::vector<std::pair<std::uint32_t, std::uint64_t>> acks;
  std::shared_ptr<ControllerSession> s =
      testing::bare_session(ConsoleSink(console, 3), [this](std::uint32_t q, std::uint64_t a) { acks.emplace_back(q, a); });
  std::vector<proto::ControllerDatagram> echoes;
  FakeClipboard clip;
  std::optional<HostStreamReceiver> r;

  explicit Rx(bool local_clipboard = false) {
    ReceiverParts p;
    p.sid = 1;
    p.negotiated.features = 3;
    p.session = s;
    p.stats = std::make_shared<SessionStats>();
    if (local_clipboard) {
      p.clipboard = &clip;
      s->clipboard_sync = std::make_shared<std::atomic<bool>>(false);
    }
    p.answer_probe = [this](const proto::ControllerDatagram& d, bool) { echoes.push_back(d); };
    r.emplace(std::move(p));
  }
  std::vector<ControllerMsg> queued() { return testing::drain(*s->queue); }

};

proto::Bytes video(std::uint32_t seq, bool key) {
  proto::Bytes r(40, 0);
  r[0] = 1;
  r[1] = key;
  r[3] = 24;
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return r;
}

TEST(HostStreamReceiver, Goodbyes) {
  const std::vector<std::pair<std::uint32_t, ProblemKind>> cases{
      {0, ProblemKind::Kicked},    {1, ProblemKind::CodeChanged}, {2, ProblemKind::Declined},
      {3, ProblemKind::Unanswered}, {4, ProblemKind::RateLimited}, {7, ProblemKind::HostEnded}};
  for (auto [reason, kind] : cases) {
    Rx rx;
    EXPECT_EQ(rx.r->on_host_msg(HostMsg::Bye{proto::ByeReason(reason)}), std::optional<Problem>(Problem::of(kind)));
  }
}

TEST(HostStreamReceiver, CursorMirror) {
  Rx rx;
  auto shape = [](std::uint16_t w, std::uint16_t h, std::size_t bytes) {
    return proto::CursorShape{w, h, 1, 2, proto::Bytes(bytes, 0xAB)};
  };
  const proto::CursorRef ref{3, 7};
  // The Cursor comes first: visibility alone, then the picture when it arrives.
  EXPECT_FALSE(rx.r->on_host_msg(HostMsg::Cursor{proto::CursorVisibility::Shown, ref}));
  EXPECT_FALSE(rx.r->on_host_msg(HostMsg::CursorImage{ref, shape(2, 2, 16)}));
  // Named again: a reference only.
  EXPECT_FALSE(rx.r->on_host_msg(HostMsg::Cursor{proto::CursorVisibility::ShownUncaptured, ref}));
  // Stale, unusable, or sized so that width × height × 4 wraps in 32 bits: dropped.
  EXPECT_FALSE(rx.r->on_host_msg(HostMsg::CursorImage{ref, shape(2, 2, 16)}));
  EXPECT_FALSE(rx.r->on_host_msg(HostMsg::CursorImage{{3, 8}, shape(0, 2, 0)}));
  EXPECT_FALSE(rx.r->on_host_msg(HostMsg::CursorImage{{3, 8}, shape(2, 2, 15)}));
  EXPECT_FALSE(rx.r->on_host_msg(HostMsg::CursorImage{{32, 8}, shape(2, 2, 16)}));
  EXPECT_FALSE(cursor_shape_usable(shape(65535, 65535, 0)));
  EXPECT_FALSE(rx.r->on_host_msg(HostMsg::Cursor{proto::CursorVisibility::Hidden, std::nullopt}));
  auto media = rx.console->media();
  ASSERT_EQ(media.size(), 4u);
  // flags, slot, width, and the record's length
  auto head = [](const proto::Bytes& r) { return std::tuple{int(r[1]), int(r[2]), int(r[8]), r.size()}; };
  EXPECT_EQ(head(media[0].record), (std::tuple{0x01, 0, 0, std::size_t{24}}));
  EXPECT_EQ(head(media[1].record), (std::tuple{0x03, 3, 2, std::size_t{40}}));
  EXPECT_EQ(head(media[2].record), (std::tuple{0x0D, 3, 0, std::size_t{24}}));
  EXPECT_EQ(head(media[3].record), (std::tuple{0x00, 0, 0, std::size_t{24}}));
}

TEST(HostStreamReceiver, VideoAfterALossWaitsForAKeyFrame) {
  Rx rx;
  auto frame = [](std::uint32_t seq, bool key, bool gap) { return DeliveredFrame{video(seq, key), seq * 10, false, gap}; };
  EXPECT_FALSE(rx.r->on_video(frame(1, true, false)));
  EXPECT_FALSE(rx.r->on_video(frame(5, false, true)));  // a gap: keyframe asked, frame held back
  EXPECT_FALSE(rx.r->on_video(frame(6, false, false)));
  EXPECT_FALSE(rx.r->on_video(frame(7, true, false)));  // shown again from here
  EXPECT_FALSE(rx.r->on_video(frame(9, true, true)));   // a gap on a key frame: asked and shown
  EXPECT_EQ(rx.queued(), (std::vector<ControllerMsg>{ControllerMsg::RequestKeyframe{5}, ControllerMsg::RequestKeyframe{9}}));
  std::vector<std::uint32_t> shown;
  for (const auto& m : rx.console->media()) shown.push_back(m.record[4]);
  EXPECT_EQ(shown, (std::vector<std::uint32_t>{1, 7, 9}));
  EXPECT_EQ(rx.acks, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{5, 50}, {6, 60}}));
  EXPECT_EQ(rx.s->acks->last_forwarded(), 9u);

  EXPECT_EQ(rx.r->on_video(DeliveredFrame{proto::Bytes{1, 0, 0, 24}, 0, false, false}),
            std::optional<Problem>(Problem::failed("bad video packet header")));
  rx.console->close();
  EXPECT_EQ(rx.r->on_video(frame(10, true, false)), std::optional<Problem>(Problem::failed("the console was closed")));
}

TEST(HostStreamReceiver, AckRingKeeps128) {
  Rx rx;
  for (std::uint32_t seq = 1; seq <= 129; ++seq) rx.r->on_video(DeliveredFrame{video(seq, true), seq, false, false});
  EXPECT_FALSE(rx.s->acks->acknowledge(1));
  EXPECT_TRUE(rx.s->acks->acknowledge(2));
}

TEST(HostStreamReceiver, HostClipboard) {
  {
    Rx rx;  // no local clipboard: the console shows it
    rx.r->on_host_msg(HostMsg::Clipboard{"from host"});
    EXPECT_EQ(rx.console->events(3), std::vector<SessionEvent>{SessionEvent::Clipboard{"from host"}});
  }
  Rx rx(true);
  rx.r->on_host_msg(HostMsg::Clipboard{"dropped"});
  rx.s->clipboard_sync->store(true);
  rx.r->on_host_msg(HostMsg::Clipboard{"kept"});
  EXPECT_EQ(rx.clip.written, std::vector<std::string>{"kept"});
  EXPECT_TRUE(rx.console->events(3).empty());
}

TEST(HostStreamReceiver, RecordingThatFailsListsWhatItWrote) {
  auto dir = std::filesystem::temp_directory_path() / ("tessary-rx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto aus = testing::make_h264_stream(dir / "clip.h264", 1280, 720, 150, 30);
  ASSERT_FALSE(aus.empty());
  Rx rx;
  auto store = std::make_shared<MemoryRecordStore>();
  store->fail_after(300000);  // the first part begins, then the disk "fills up"
  {
    std::lock_guard lk(rx.s->recorder->mu);
    rx.s->recorder->recorder = std::make_unique<Recorder>("rec", "x", store);
  }
  std::uint32_t seq = 0;
  for (const auto& au : aus) {
    proto::Bytes r(24, 0);
    r[0] = 1;
    r[1] = au.key;
    r[3] = 24;
    r[4] = static_cast<std::uint8_t>(++seq);
    r[8] = 0x00, r[9] = 5, r[10] = 0xD0, r[11] = 2;  // 1280 × 720
    r.insert(r.end(), au.annex_b.begin(), au.annex_b.end());
    const std::uint64_t capture = std::uint64_t{seq} * 33333;
    for (int i = 0; i < 8; ++i) r[16 + i] = static_cast<std::uint8_t>(capture >> (8 * i));
    EXPECT_FALSE(rx.r->on_video(DeliveredFrame{r, seq, false, false}));
  }
  // Every frame still reached the console; the recording ended once, naming its part.
  EXPECT_EQ(rx.console->media().size(), aus.size());
  auto events = rx.console->events(3);
  ASSERT_EQ(events.size(), 1u);
  auto* rec = events[0].get<SessionEvent::Recording>();
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->active);
  EXPECT_TRUE(rec->error.has_value());
  EXPECT_EQ(rec->files.size(), 1u);
  std::lock_guard lk(rx.s->recorder->mu);
  EXPECT_FALSE(rx.s->recorder->recorder);
  std::filesystem::remove_all(dir);
}

// A console that notes, in one list, each event and media record as it arrives, and lets the
// test add to the host's stream at that moment.
struct OrderConsole : ConsoleTx {
  std::vector<std::string> seen;
  std::function<void(const std::string&)> on_seen;
  bool send_msg(ConsoleMsg msg) override {
    auto* e = std::get_if<ConsoleMsg::Event>(&msg.v);
    if (!e) return true;
    note(e->event.get<SessionEvent::Displays>() ? "displays" : e->event.get<SessionEvent::Clipboard>() ? "clipboard"
                                                                                                        : "event");
    return true;
  }
  bool send_media(std::uint32_t, std::span<const std::uint8_t> r) override {
    note(r[0] == 1 ? "video " + std::to_string(r[4]) : r[0] == 3 ? "audio" : "media");
    return true;
  }
  void note(std::string what) {
    seen.push_back(what);
    if (on_seen) on_seen(what);
  }
};

// The session's five sources as the session task makes them (lane mergers and datagram channels),
// each already holding what the host sent, sealed with its own key. The items are added video
// first, so that an order of arrival would take video first.
struct Sources {
  rt::Runtime runtime;
  std::shared_ptr<rt::TaskSet> tasks = std::make_shared<rt::TaskSet>(runtime.executor());
  struct Lane {
    Secret32 key;
    std::uint64_t counter = 0;
    rt::Sender<LaneArrival> arrivals;  // kept, so the lane never ends by itself
    std::unique_ptr<LaneMerger> merger;
  };
  Lane control, bulk, video;
  Secret32 datagram_key, audio_key;
  std::uint64_t datagram_counter = 0, audio_counter = 0;
  rt::Sender<ControlDatagramIn> datagrams_tx;
  rt::Receiver<ControlDatagramIn> datagrams_rx;
  rt::Sender<std::vector<std::uint8_t>> audio_tx;
  rt::Receiver<std::vector<std::uint8_t>> audio_rx;

  Sources() {
    open(control, proto::LaneKind::Control, false);
    open(bulk, proto::LaneKind::Bulk, false);
    open(video, proto::LaneKind::Video, true);
    crypto::random_bytes(datagram_key.span());
    crypto::random_bytes(audio_key.span());
    std::tie(datagrams_tx, datagrams_rx) = rt::channel<ControlDatagramIn>(16);
    std::tie(audio_tx, audio_rx) = rt::channel<std::vector<std::uint8_t>>(16);
  }
  ~Sources() {
    for (Lane* l : {&control, &bulk, &video}) {
      l->arrivals = {};
      l->merger.reset();
    }
    rt::testing::run_on(runtime, tasks->wait());
  }
  void open(Lane& l, proto::LaneKind kind, bool windowed) {
    crypto::random_bytes(l.key.span());
    auto [tx, rx] = rt::channel<LaneArrival>(rt::kUnbounded);
    l.arrivals = std::move(tx);
    l.merger = std::make_unique<LaneMerger>(kind, windowed, FrameOpener(l.key, windowed ? ReplayMode::Windowed : ReplayMode::Strict),
                                            std::move(rx), tasks);
  }
  static proto::Bytes sealed(const Secret32& key, std::uint64_t& counter, const proto::Bytes& body) {
    FrameSealer s(key, counter++);
    return *host_seal_frame(s, body);
  }
  void send(Lane& l, const proto::Bytes& body) {
    auto s = merge_event(*l.merger, MergeEvent{MergeEvent::Frame{sealed(l.key, l.counter, body), 0, false}});
    ASSERT_TRUE(s) << s.error().to_string();
  }
  void send(const HostMsg& m) {
    proto::Bytes body = proto::encode_host_msg(m);
    body.erase(body.begin(), body.begin() + 4);  // the length prefix: a lane's frame is the body alone
    send(std::holds_alternative<HostMsg::Clipboard>(m.v) ? bulk : control, body);
  }
  static proto::Bytes datagram(std::uint8_t kind, proto::Bytes sealed) {
    proto::Bytes d(9, 0);
    d[8] = kind;
    d.insert(d.end(), sealed.begin(), sealed.end());
    return d;
  }
  void probe() {
    proto::Bytes body;
    proto::encode_datagram(body, proto::HostDatagram{proto::HostDatagram::Probe{5}});
    ASSERT_EQ(datagrams_tx.try_send(ControlDatagramIn{false, datagram(1, sealed(datagram_key, datagram_counter, body))}),
              rt::SendResult::Ok);
  }
  void sound() {
    proto::Bytes record(28, 0);
    record[0] = 3;
    record[3] = 24;
    AudioHistory history;
    auto body = pack_audio_datagram(history, AudioPacket::whole(std::make_shared<const proto::Bytes>(record)));
    ASSERT_EQ(audio_tx.try_send(datagram(0, sealed(audio_key, audio_counter, *body))), rt::SendResult::Ok);
  }
  HostStreamSources view() { return {control.merger.get(), bulk.merger.get(), video.merger.get(), &datagrams_rx, &audio_rx}; }
  // The receiver's run to its end, on this runtime.
  Problem receive(HostStreamReceiver& r) {
    auto end = rt::testing::run_on(runtime, [](HostStreamSources s, HostStreamReceiver* r)
                                                -> boost::asio::awaitable<std::optional<Problem>> {
      co_return co_await receive_host_stream(s, *r);
    }(view(), &r));
    return *end;
  }
};

// The round trip shown in `stats` follows the host's Pongs: the first sample as it is, then
// 0.7 of the old value and 0.3 of the new one; a Pong stamped in the future counts as 0 ms.
// Each Pong also counts as hearing from the host.
TEST(HostStreamReceiver, PongsSmoothTheRoundTrip) {
  Secret32 key;
  crypto::random_bytes(key.span());
  std::uint64_t counter = 0;
  Rx rx;
  ReceiverParts p;
  p.session = rx.s;
  p.stats = std::make_shared<SessionStats>();
  p.datagram_opener.emplace(key, ReplayMode::Windowed);
  HostStreamReceiver r(std::move(p));
  SessionStats& stats = *r.parts().stats;
  stats.last_heard -= std::chrono::seconds(15);
  const auto made = stats.last_heard;

  constexpr std::int64_t kFuture = -1;  // stamped 5 s ahead of the controller's clock
  // The clock starts at its first reading; the samples reach back 40 ms before now.
  while (link_clock_us() < 100'000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const struct {
    std::int64_t sample_ms;
    float rtt_ms;
  } pongs[] = {{10, 10.0f}, {20, 13.0f}, {kFuture, 9.1f}, {40, 18.37f}, {40, 24.859f}};
  ASSERT_FALSE(stats.rtt_ms);
  // The time the receiver takes adds to a sample; the smoothed value, a weighted mean of the
  // samples, is off by at most the longest such delay.
  double slack_ms = 0;
  for (const auto& pong : pongs) {
    const std::uint64_t before = link_clock_us();
    const std::uint64_t t = pong.sample_ms == kFuture ? before + 5'000'000 : before - static_cast<std::uint64_t>(pong.sample_ms) * 1000;
    proto::Bytes body;
    proto::encode_datagram(body, proto::HostDatagram{proto::HostDatagram::Pong{t}});
    r.on_control_datagram(false, Sources::datagram(1, Sources::sealed(key, counter, body)));
    slack_ms = std::max(slack_ms, static_cast<double>(link_clock_us() - before) / 1000.0);
    std::lock_guard lk(stats.mu);
    ASSERT_TRUE(stats.rtt_ms) << pong.sample_ms;
    EXPECT_NEAR(*stats.rtt_ms, pong.rtt_ms, slack_ms + 0.01) << pong.sample_ms;
  }
  EXPECT_GT(stats.last_heard, made);
}

// With something waiting on every source, the receiver takes the control lane, the control
// datagrams, the bulk lane, the sound and then video; and it looks again after each item, so a
// control message that arrives while video frames wait goes before the next of them.
TEST(ReceiveHostStream, ReadySourcesAreTakenControlFirstAndVideoLast) {
  Sources src;
  auto console = std::make_shared<OrderConsole>();
  ReceiverParts p;
  p.sid = 1;
  p.session = testing::bare_session(ConsoleSink(console, 3));
  p.stats = std::make_shared<SessionStats>();
  p.datagram_opener.emplace(src.datagram_key, ReplayMode::Windowed);
  p.audio_opener.emplace(src.audio_key, ReplayMode::Windowed);
  p.answer_probe = [&](const proto::ControllerDatagram&, bool) { console->note("echo"); };
  HostStreamReceiver r(std::move(p));

  for (std::uint32_t seq = 1; seq <= 3; ++seq) src.send(src.video, video(seq, seq == 1));
  src.sound();
  src.send(HostMsg::Clipboard{"copied"});
  src.probe();
  src.send(HostMsg::Displays{{}, 0});
  // Once the first video frame is shown the host's next message comes, with two frames still
  // waiting; once it is shown, the host's goodbye.
  console->on_seen = [&](const std::string& what) {
    if (what == "video 1") src.send(HostMsg::Displays{{}, 0});
    if (what == "displays" && console->seen.size() > 1) src.send(HostMsg::Bye{proto::ByeReason(proto::ByeReason::Kicked)});
  };

  const Problem end = src.receive(r);
  EXPECT_EQ(end, Problem::of(ProblemKind::Kicked)) << end.to_string();
  EXPECT_EQ(console->seen,
            (std::vector<std::string>{"displays", "echo", "clipboard", "audio", "video 1", "displays"}));
}

// The control lane's end ends the session even while the other sources have more; the bulk
// lane's end doesn't.
TEST(ReceiveHostStream, OnlyTheControlLanesEndEndsTheSession) {
  Sources src;
  auto console = std::make_shared<OrderConsole>();
  ReceiverParts p;
  p.session = testing::bare_session(ConsoleSink(console, 3));
  p.stats = std::make_shared<SessionStats>();
  HostStreamReceiver r(std::move(p));
  ASSERT_TRUE(merge_event(*src.bulk.merger, MergeEvent{MergeEvent::End{}}));
  src.send(src.video, video(1, true));
  console->on_seen = [&](const std::string&) { ASSERT_TRUE(merge_event(*src.control.merger, MergeEvent{MergeEvent::End{}})); };
  src.send(src.video, video(2, false));
  const Problem end = src.receive(r);
  EXPECT_EQ(end, Problem::failed("control stream ended"));
  EXPECT_EQ(console->seen, (std::vector<std::string>{"video 1"}));
}

}  // namespace
}  // namespace tessary::link
