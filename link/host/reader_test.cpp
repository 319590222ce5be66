// The controller-message reader on its own: lane mergers fed over an in-memory connection and
// datagram channels fed by the test, with every channel it hands to read back directly.
#include "link/host/reader.h"

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/test_util.h"
#include "base/rt/timeout.h"
#include "link/secure/crypto.h"
#include "link/session/lanes.h"
#include "link/testing/memory_quic.h"
#include "proto/controller_msg.h"

namespace tessary::link::host {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;
using rt::testing::run_on;

constexpr std::uint64_t kSession = 0x77;

Secret32 random_key() {
  Secret32 k;
  crypto::random_bytes(k.span());
  return k;
}

// One reader, its lanes opened by the test's controller end of a memory pair.
class ReaderRig {
  rt::Runtime rt_;  // first: it outlives every channel and task below

 public:
  ReaderRig() {
    std::tie(ctl_, host_) = quic::memory_pair(rt_.executor());
    auto [ctl_arrivals_tx, ctl_arrivals_rx] = rt::channel<LaneArrival>(8);
    auto [blk_arrivals_tx, blk_arrivals_rx] = rt::channel<LaneArrival>(8);
    arrivals_ = {std::move(ctl_arrivals_tx), std::move(blk_arrivals_tx)};
    auto [dg_tx, dg_rx] = rt::channel<ControlDatagramIn>(kControlDatagramQueue);
    auto [au_tx, au_rx] = rt::channel<std::vector<std::uint8_t>>(kAudioDatagramQueue);
    auto [ans_tx, ans_rx] = rt::channel<proto::DirectOffer>(kDirectAnswers);
    auto [echo_tx, echo_rx] = rt::channel<EchoIn>(kDirectEchoes);
    datagrams_ = std::move(dg_tx);
    audio_ = std::move(au_tx);
    answers = std::move(ans_rx);
    echoes = std::move(echo_rx);

    ReaderInputs r{
        .session_id = kSession,
        .control = std::make_unique<LaneMerger>(proto::LaneKind::Control, false,
                                                FrameOpener(control_key_, ReplayMode::Strict),
                                                std::move(ctl_arrivals_rx), tasks_),
        .bulk = std::make_unique<LaneMerger>(proto::LaneKind::Bulk, false, FrameOpener(bulk_key_, ReplayMode::Strict),
                                             std::move(blk_arrivals_rx), tasks_),
        .control_datagrams = std::move(dg_rx),
        .audio_datagrams = std::move(au_rx),
        .control_opener = FrameOpener(dgram_key_, ReplayMode::Windowed),
        .audio_opener = FrameOpener(random_key(), ReplayMode::Windowed),
        .ends = std::move(made_.second),
        .pong = std::make_shared<ControlDatagramSender>(FrameSealer(random_key()), kSession,
                                                        std::make_shared<PathRegistry>(host_)),
        .direct_answers = std::move(ans_tx),
        .echoes = std::move(echo_tx),
    };
    // The controller's two lanes, as the host's lane table would hand them over.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run_on waits for the coroutine while the lambda lives
    run_on(rt_, [&]() -> asio::awaitable<void> {
      for (auto kind : {proto::LaneKind::Control, proto::LaneKind::Bulk}) {
        auto lane = co_await open_lane(*ctl_, kSession, kind, 1s);
        (kind == proto::LaneKind::Control ? control_ : bulk_) = std::move(*lane);
        auto s = co_await host_->accept_uni();
        auto in = co_await read_lane_header(std::move(*s));
        (void)spawn_merge(kind == proto::LaneKind::Control ? *r.control : *r.bulk, std::move(in->stream), false);
      }
    }());
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
    tasks_->spawn([this, r = std::make_shared<ReaderInputs>(std::move(r))]() -> asio::awaitable<void> {
      auto st = co_await run_host_streams(std::move(*r));
      std::lock_guard lock(m_);
      result_ = std::move(st);
    });
  }
  ~ReaderRig() {
    tasks_->abort_all();
    run_on(rt_, tasks_->wait());
  }

  // A frame on a lane, sealed as the controller seals it.
  void frame(proto::LaneKind kind, proto::Bytes f) {
    auto& sealer = kind == proto::LaneKind::Control ? control_sealer_ : bulk_sealer_;
    ASSERT_TRUE(seal_frame(sealer, f));
    auto& lane = kind == proto::LaneKind::Control ? control_ : bulk_;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run_on waits for the coroutine while the lambda lives
    ASSERT_TRUE(run_on(rt_, [&]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await lane->write(f)); }()));
  }
  void confirm() { frame(proto::LaneKind::Control, proto::Bytes{1, 0, 0, 0, 0xa0}); }  // an empty map
  void send(const proto::ControllerMsg& m) { frame(m.lane(), proto::encode_controller_msg(m)); }
  void datagram(const proto::ControllerDatagram& d, bool direct) {
    proto::Bytes payload;
    proto::encode_datagram(payload, d);
    auto sealed = seal_datagram(dgram_sealer_, kSession, kControlDatagram, payload);
    ASSERT_TRUE(sealed);
    datagrams_.try_send(ControlDatagramIn{direct, std::move(*sealed)});
  }
  void raw_datagram(std::vector<std::uint8_t> bytes) { datagrams_.try_send(ControlDatagramIn{false, std::move(bytes)}); }

  std::optional<ControllerRequest> next(rt::Receiver<ControllerRequest>& rx) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run_on waits for the coroutine while the lambda lives
    return run_on(rt_, [&]() -> asio::awaitable<std::optional<ControllerRequest>> {
      auto r = co_await rt::with_timeout(5s, rx.recv());
      co_return r ? std::move(*r) : std::nullopt;
    }());
  }
  std::optional<bool> confirmation() {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run_on waits for the coroutine while the lambda lives
    return run_on(rt_, [&]() -> asio::awaitable<std::optional<bool>> {
      auto r = co_await rt::with_timeout(5s, streams.confirmation.recv());
      co_return r ? *r : std::nullopt;
    }());
  }
  std::optional<Status> result() {
    std::lock_guard lock(m_);
    return result_;
  }
  // The next datagram the reader sent back on the relay, still sealed.
  std::optional<std::vector<std::uint8_t>> host_datagram() {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run_on waits for the coroutine while the lambda lives
    return run_on(rt_, [&]() -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
      auto d = co_await rt::with_timeout(5s, ctl_->read_datagram());
      if (!d || !*d) co_return std::nullopt;
      co_return std::move(**d);
    }());
  }

  std::pair<SessionStreams, ReaderEnds> made_ = make_session_streams();
  SessionStreams& streams = made_.first;
  rt::Receiver<proto::DirectOffer> answers;
  rt::Receiver<EchoIn> echoes;

 private:
  std::shared_ptr<rt::TaskSet> tasks_ = std::make_shared<rt::TaskSet>(rt_.executor());
  std::shared_ptr<quic::Connection> ctl_, host_;
  Secret32 control_key_ = random_key(), bulk_key_ = random_key(), dgram_key_ = random_key();
  FrameSealer control_sealer_{control_key_}, bulk_sealer_{bulk_key_}, dgram_sealer_{dgram_key_};
  std::unique_ptr<quic::SendStream> control_, bulk_;
  std::pair<rt::Sender<LaneArrival>, rt::Sender<LaneArrival>> arrivals_;
  rt::Sender<ControlDatagramIn> datagrams_;
  rt::Sender<std::vector<std::uint8_t>> audio_;
  std::mutex m_;
  std::optional<Status> result_;
};

proto::DirectOffer answer(std::uint32_t round) { return proto::DirectOffer{round, {}, Fingerprint{}}; }

TEST(Reader, HandsEachMessageToWhatTakesIt) {
  ReaderRig rig;
  rig.confirm();
  EXPECT_EQ(rig.confirmation(), true);

  // Control lane: requests to the body (clamped), the direct-path answer to its own channel, an
  // oversized clipboard nowhere.
  proto::QualitySettings q;
  q.fps = 0;
  q.bitrate_kbps = 50;
  rig.send(proto::ControllerMsg::Settings{q});
  rig.send(proto::ControllerMsg::Direct{answer(7)});
  rig.send(proto::ControllerMsg::Clipboard{std::string(kMaxClipboardText + 1, 'x')});
  rig.send(proto::ControllerMsg::SelectDisplay{2});
  auto settings = rig.next(rig.streams.control);
  ASSERT_TRUE(settings);
  auto* s = std::get_if<ControllerRequest::Settings>(&settings->v);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings.fps, 1);
  EXPECT_EQ(s->settings.bitrate_kbps, 100u);
  auto display = rig.next(rig.streams.control);
  ASSERT_TRUE(display);
  EXPECT_TRUE(std::holds_alternative<ControllerRequest::SelectDisplay>(display->v));
  auto a = rig.answers.try_recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->round, 7u);

  // Bulk lane: file requests to the body's other channel.
  rig.send(proto::ControllerMsg::FileClose{3});
  auto file = rig.next(rig.streams.bulk);
  ASSERT_TRUE(file);
  EXPECT_TRUE(std::holds_alternative<ControllerRequest::File>(file->v));

  // Datagrams: echoes keep the path they came on; pings get their pong; rubbish is ignored.
  rig.raw_datagram({1, 2, 3});
  rig.raw_datagram(std::vector<std::uint8_t>(40, 0xee));
  rig.datagram(proto::ControllerDatagram{proto::ControllerDatagram::Echo{42}}, true);
  rig.datagram(proto::ControllerDatagram{proto::ControllerDatagram::Echo{43}}, false);
  rig.datagram(proto::ControllerDatagram{proto::ControllerDatagram::Ack{1, 5}}, false);  // no flow yet: dropped
  rig.datagram(proto::ControllerDatagram{proto::ControllerDatagram::Ping{9}}, false);
  auto pong = rig.host_datagram();
  ASSERT_TRUE(pong);
  ASSERT_GE(pong->size(), kDatagramPrefix);
  EXPECT_EQ((*pong)[8], kControlDatagram);
  std::vector<EchoIn> got;
  ASSERT_TRUE(eventually([&] {
    while (auto e = rig.echoes.try_recv()) got.push_back(*e);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0].path, MediaPath::Direct);
  EXPECT_EQ(got[0].t, 42u);
  EXPECT_EQ(got[1].path, MediaPath::Relay);
  EXPECT_EQ(got[1].t, 43u);
  EXPECT_FALSE(rig.result()) << "the reader goes on";
}

TEST(Reader, FullDirectChannelsDropWithoutHoldingUpTheLane) {
  ReaderRig rig;
  rig.confirm();
  for (std::uint32_t round = 1; round <= kDirectAnswers + 2; ++round) rig.send(proto::ControllerMsg::Direct{answer(round)});
  rig.send(proto::ControllerMsg::SelectDisplay{1});
  ASSERT_TRUE(rig.next(rig.streams.control));  // read past the answers nobody took
  std::vector<std::uint32_t> rounds;
  while (auto a = rig.answers.try_recv()) rounds.push_back(a->round);
  EXPECT_EQ(rounds, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST(Reader, AFirstFrameOtherThanAConfirmationEndsIt) {
  ReaderRig rig;
  rig.send(proto::ControllerMsg::Audio{true});
  EXPECT_EQ(rig.confirmation(), std::nullopt);  // the signal's sender is gone unsent
  ASSERT_TRUE(eventually([&] { return rig.result().has_value(); }));
  ASSERT_FALSE(*rig.result());
  EXPECT_NE(rig.result()->error().to_string().find("the controller's first frame isn't a handshake confirmation"),
            std::string::npos);
}

}  // namespace
}  // namespace tessary::link::host
