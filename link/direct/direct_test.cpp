// Both ends of the direct path on loopback: real QUIC endpoints, the host's acceptor, offer
// rounds and probing against the controller's attempt. The relay connection is an in-memory pair.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "base/rt/timeout.h"
#include "link/session/merge.h"
#include "link/direct/testing.h"
#include "link/testing/memory_quic.h"

namespace tessary::link {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;
using testing::DirectHarness;

const proto::SocketAddr kLoopback{proto::IpAddr::v4(127, 0, 0, 1), 0};
const ProbeTargets kLoopbackProbes{{proto::IpAddr::v4(127, 0, 0, 1), 9},
                                   {proto::IpAddr::v6_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 9}};

class DirectPath : public ::testing::Test {
 protected:
  void SetUp() override {
    timings_.answer_wait = 2s;
    timings_.connect_window = 2s;
    timings_.retry_delays = {200ms, 300ms};
    timings_.after_close = 200ms;
    timings_.handler_deadline = 2s;
    timings_.punch_interval = 20ms;
    timings_.punch_bursts = 5;
    timings_.probe_period = 50ms;
  }
  void TearDown() override {
    if (h_) h_->stop();
  }
  DirectHarness& harness() {
    if (!h_) {
      std::tie(ctl_relay_, host_relay_) = quic::memory_pair(runtime_.executor());
      auto side = [&](std::shared_ptr<quic::Connection> relay) {
        auto ep = *quic::Endpoint::create(runtime_.executor(), *quic::UdpSocket::bind(kLoopback));
        return testing::DirectSide{runtime_.executor(), ep, relay, *ep->local_address(), kLoopbackProbes};
      };
      h_ = std::make_unique<DirectHarness>(side(host_relay_), side(ctl_relay_), 0x5e55, timings_);
    }
    return *h_;
  }

  testing::LogLines log_;
  rt::Runtime runtime_;
  DirectHostTimings timings_;
  std::shared_ptr<quic::Connection> ctl_relay_, host_relay_;
  std::unique_ptr<DirectHarness> h_;
};

TEST_F(DirectPath, OfferAnswerConnectThenMediaMovesAfterThreeEchoes) {
  auto& h = harness();
  h.start_controller();
  h.start_host();
  ASSERT_TRUE(eventually([&] { return log_.count("direct path established") == 2; })) << log_.text();
  ASSERT_TRUE(eventually([&] { return !h.locked(h.switches).empty(); })) << log_.text();
  EXPECT_EQ(h.locked(h.switches).front(), std::make_pair(true, false));
  EXPECT_EQ(h.host_paths->direct_connection(), h.host_paths->current_path());
  EXPECT_TRUE(h.ctl_paths->current_path());
  EXPECT_TRUE(log_.has("video and audio switch paths")) << log_.text();

  // Frames copied onto the direct path arrive on the peer's control lane, marked as direct.
  auto frame = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  h.host_paths->send_on_direct(frame);
  h.ctl_paths->send_on_direct(frame);
  for (auto* rx : {&h.ctl_lanes.control, &h.host_lanes.control}) {
    auto lane = rt::testing::run_on(runtime_, rx->recv());
    ASSERT_TRUE(lane);
    EXPECT_TRUE(lane->direct);
    std::vector<std::uint8_t> got(3);
    auto n = rt::testing::run_on(runtime_, lane->stream->read(got));
    ASSERT_TRUE(n && *n == 3);
    EXPECT_EQ(got, *frame);
  }
  auto offers = h.locked(h.offers);
  auto answers = h.locked(h.answers);
  ASSERT_FALSE(offers.empty());
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(offers[0].round, 1u);
  EXPECT_EQ(offers[0].cert, h.host_cert.fingerprint);
  EXPECT_EQ(answers[0].round, 1u);
  EXPECT_NE(answers[0].cert, h.host_cert.fingerprint);
}

// What the session loop does with control frames while a direct path is up: each goes on the
// relay lane and, as a copy, on the direct path; the peer's merger delivers each once, in order.
TEST_F(DirectPath, ControlFramesOnBothPathsArriveOnce) {
  auto& h = harness();
  h.start_controller();
  h.start_host();
  ASSERT_TRUE(eventually([&] { return h.host_paths->current_path() && h.ctl_paths->current_path(); })) << log_.text();

  Secret32 key;
  crypto::random_bytes(key.span());
  auto tasks = std::make_shared<rt::TaskSet>(runtime_.executor());
  LaneMerger merger(proto::LaneKind::Control, false, FrameOpener(key, ReplayMode::Strict), std::move(h.ctl_lanes.control),
                    tasks);
  auto relay_lane = rt::testing::run_on(runtime_, host_relay_->open_uni());
  auto relay_in = rt::testing::run_on(runtime_, ctl_relay_->accept_uni());
  ASSERT_TRUE(relay_lane && relay_in);
  ASSERT_EQ(h.ctl_lanes.strong.control.try_send(LaneArrival{std::move(*relay_in), false}), rt::SendResult::Ok);

  // The first half goes on the direct path well ahead of the relay, the second half the other way.
  constexpr int kFrames = 20;
  FrameSealer sealer(key);
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> frames;
  for (std::uint8_t i = 0; i < kFrames; ++i) {
    auto sealed = encode_sealed_frame(std::vector<std::uint8_t>{3, 0, 0, 0, 0x82, 0x05, i}, sealer);
    ASSERT_TRUE(sealed);
    frames.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(*sealed)));
  }
  // The merger reads as frames come.
  using Got = std::vector<std::pair<int, bool>>;
  std::atomic<int> delivered = 0;
  auto drained = boost::asio::co_spawn(
      boost::asio::make_strand(runtime_.executor()),
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the test waits for it
      [](LaneMerger& m, std::atomic<int>& n) -> boost::asio::awaitable<Got> {
        Got got;
        for (;;) {
          auto f = co_await rt::with_timeout(500ms, merge_lanes(m));
          if (!f || !*f || !**f) co_return got;
          got.push_back({(**f)->body[2], (**f)->direct});
          ++n;
        }
      }(merger, delivered),
      boost::asio::use_future);
  auto relay = [&](int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(rt::testing::run_on(runtime_, (*relay_lane)->write(*frames[i])));
  };
  for (int i = 0; i < kFrames / 2; ++i) h.host_paths->send_on_direct(frames[i]);
  ASSERT_TRUE(eventually([&] { return delivered == kFrames / 2; }));
  relay(0, kFrames);
  ASSERT_TRUE(eventually([&] { return delivered == kFrames; }));
  for (int i = kFrames / 2; i < kFrames; ++i) h.host_paths->send_on_direct(frames[i]);

  ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
  auto got = drained.get();
  ASSERT_EQ(got.size(), std::size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(got[i].first, i);
    EXPECT_EQ(got[i].second, i < kFrames / 2) << "frame " << i << " came first over that path";
  }
  tasks->abort_all();
  rt::testing::run_on(runtime_, tasks->wait());
}

TEST_F(DirectPath, AfterACloseANewRoundFollowsAndANewOfferEndsTheOldPath) {
  auto& h = harness();
  h.start_controller();
  h.start_host();
  ASSERT_TRUE(eventually([&] { return log_.count("direct path established") == 2; })) << log_.text();
  ASSERT_TRUE(eventually([&] { return h.host_paths->direct_connection() != nullptr; }));

  // The controller closes the path: media returns to the relay with a reset, the host offers
  // again (round 2, retries counted afresh) and the path comes back.
  h.ctl_paths->current_path()->close(0, "test");
  ASSERT_TRUE(eventually([&] { return log_.count("direct path established") == 4; })) << log_.text();
  EXPECT_TRUE(log_.has("direct path closed: connection closed by the peer (code 0): test")) << log_.text();
  EXPECT_EQ(h.locked(h.offers).back().round, 2u);
  auto sw = h.locked(h.switches);
  ASSERT_GE(sw.size(), 2u);
  EXPECT_EQ(sw[1], std::make_pair(false, true));

  // An offer while established takes the controller's path down ("closed") first; one without a
  // usable address is still answered.
  ASSERT_TRUE(h.offer_to_controller(proto::DirectOffer{9, {}, h.host_cert.fingerprint}));
  ASSERT_TRUE(eventually([&] { return log_.has("no direct path this round: the host has no usable address"); }))
      << log_.text();
  EXPECT_TRUE(eventually([&] { return log_.has("closed by the peer (code 0): closed"); })) << log_.text();
  auto answers = h.locked(h.answers);
  EXPECT_TRUE(std::any_of(answers.begin(), answers.end(), [](auto& a) { return a.round == 9; }));
}

TEST_F(DirectPath, AHostWithAnotherCertificateIsNeverUsed) {
  auto& h = harness();
  Fingerprint other = h.host_cert.fingerprint;
  other[0] ^= 1;
  h.start_controller();
  h.start_host(other);
  ASSERT_TRUE(eventually([&] { return log_.has("no direct path this round: the direct peer isn't this session's host"); }))
      << log_.text();
  EXPECT_FALSE(h.ctl_paths->current_path());
  EXPECT_FALSE(h.host_paths->current_path());
  EXPECT_FALSE(log_.has("direct path established"));
}

// A certificate whose key isn't its own: TLS refuses it, and the round says why in one line
// rather than with each attempt's TLS text.
TEST_F(DirectPath, AnUnusableCertificateFailsTheRoundAsABadCertificate) {
  auto& h = harness();
  DirectCert broken = *generate_direct_cert();
  broken.identity.key_der = generate_direct_cert()->identity.key_der;
  h.start_controller(broken);
  h.start_host();
  ASSERT_TRUE(eventually([&] { return log_.has("no direct path this round: bad direct path certificate"); }))
      << log_.text();
  EXPECT_FALSE(log_.has("can't load the certificate")) << log_.text();
  EXPECT_FALSE(h.ctl_paths->current_path());
  // The offer was still answered.
  EXPECT_FALSE(h.locked(h.answers).empty());
}

// A host whose only address is a loopback socket that never reads: the round can only end by
// its deadline. Three offers wait before the first round connects, so the second and third
// arrive while it connects: the third replaces the second and starts the next round.
TEST_F(DirectPath, ARoundToASilentHostEndsAtItsDeadlineAndOnlyTheNewestWaitingOfferFollows) {
  // The session runs the attempt with the default deadline; a shorter one stands in for it here.
  EXPECT_EQ(ControllerDirectInputs{}.connect_deadline, 8s);
  constexpr auto kDeadline = 1s;
  auto hole = *quic::UdpSocket::bind(kLoopback);
  const proto::SocketAddr silent = *hole->local_address();
  auto [relay, relay_peer] = quic::memory_pair(runtime_.executor());

  auto [offers_tx, offers_rx] = rt::channel<proto::DirectOffer>(4);
  for (std::uint32_t round : {1u, 2u, 3u})
    ASSERT_EQ(offers_tx.try_send(proto::DirectOffer{round, {silent}, Fingerprint{}}), rt::SendResult::Ok);
  std::mutex m;
  std::vector<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> answers;
  ControllerDirectInputs in;
  in.session_id = 1;
  in.endpoint = *quic::Endpoint::create(runtime_.executor(), *quic::UdpSocket::bind(kLoopback));
  in.observed = *in.endpoint->local_address();
  in.paths = std::make_shared<PathRegistry>(relay);
  in.offers = std::move(offers_rx);
  in.answer = [&](const proto::DirectOffer& o) {
    std::lock_guard lock(m);
    answers.emplace_back(o.round, std::chrono::steady_clock::now());
  };
  in.probes = kLoopbackProbes;
  in.connect_deadline = kDeadline;
  auto paths = in.paths;
  rt::TaskSet tasks(runtime_.executor());
  tasks.spawn(attempt_direct_path(std::move(in)), "controller attempt");

  ASSERT_TRUE(eventually([&] { return log_.count("no direct path this round: timed out connecting the direct path") == 2; }))
      << log_.text();
  std::this_thread::sleep_for(100ms);  // nothing else waits: no further round may start
  tasks.abort_all();
  rt::testing::run_on(runtime_, tasks.wait());
  EXPECT_EQ(log_.count("the host offers a direct path"), 2u);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, 1u);
  EXPECT_EQ(answers[1].first, 3u);
  // The first round was given its whole deadline before it was abandoned.
  EXPECT_GE(answers[1].second - answers[0].second, kDeadline);
  EXPECT_FALSE(paths->current_path());
}

TEST_F(DirectPath, WithoutAnswersThreeRoundsThenGivesUp) {
  timings_.answer_wait = 300ms;
  auto& h = harness();
  h.start_host();
  ASSERT_TRUE(eventually([&] { return log_.has("no direct path (symmetric NAT or a firewall?), staying on the relay"); }))
      << log_.text();
  EXPECT_EQ(log_.count("no direct path this round"), 2u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.locked(h.offers).size(), 3u);
  // Each failed round waits for its answer, then the first and the second retry delay.
  auto at = h.locked(h.offered_at);
  EXPECT_GE(at[1] - at[0], timings_.answer_wait + timings_.retry_delays[0]);
  EXPECT_GE(at[2] - at[1], timings_.answer_wait + timings_.retry_delays[1]);
}

}  // namespace
}  // namespace tessary::link
