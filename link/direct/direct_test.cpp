// Both ends of the direct path on loopback: real QUIC endpoints, the host's acceptor, offer
// rounds and probing against the controller's attempt. The relay connection is an in-memory pair.

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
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
      auto [ctl_relay, host_relay] = quic::memory_pair(runtime_.executor());
      auto side = [&](std::shared_ptr<quic::Connection> relay) {
        auto ep = *quic::Endpoint::create(runtime_.executor(), *quic::UdpSocket::bind(kLoopback));
        return testing::DirectSide{runtime_.executor(), ep, relay, *ep->local_address(), kLoopbackProbes};
      };
      h_ = std::make_unique<DirectHarness>(side(host_relay), side(ctl_relay), 0x5e55, timings_);
    }
    return *h_;
  }

  testing::LogLines log_;
  rt::Runtime runtime_;
  DirectHostTimings timings_;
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

TEST_F(DirectPath, WithoutAnswersThreeRoundsThenGivesUp) {
  timings_.answer_wait = 300ms;
  auto& h = harness();
  h.start_host();
  ASSERT_TRUE(eventually([&] { return log_.has("no direct path (symmetric NAT or a firewall?), staying on the relay"); }))
      << log_.text();
  EXPECT_EQ(log_.count("no direct path this round"), 2u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.locked(h.offers).size(), 3u);
}

}  // namespace
}  // namespace tessary::link
