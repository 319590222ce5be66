// A whole host session in the namespace network: the host runner with its test desktop in the
// host namespace, the scripted controller in the controller namespace, tessary-relay in its own,
// and the direct link through the forwarder, cut and restored while video flows.

#include <gtest/gtest.h>

#include <thread>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "tests/net/fixture.h"
#include "tests/net/forwarder.h"
#include "tests/relay/relay_process.h"
#include "tests/session/controller.h"
#include "tests/session/log_capture.h"
#include "tests/session/test_host.h"

namespace tessary::testing {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;
using Ns = TestNet::Ns;

const proto::SocketAddr kV6Probe{proto::IpAddr::v6_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 9};

class SessionRig : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (!ready()) return;
    net_->run_in(Ns::relay, [&] { relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{}, "0.0.0.0:0"); });
    std::unique_ptr<rt::Runtime> host_rt;
    net_->run_in(Ns::host, [&] { host_rt = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 4}); });
    net_->run_in(Ns::controller, [&] { ctl_rt_ = std::make_unique<rt::Runtime>(); });
    host_.emplace(std::move(host_rt));
    host_->use_relay(proto::SocketAddr{TestNet::relay_host_ip(), relay_->port()}.to_string(), relay_->fingerprint());
    // Route probes aim across the direct link, so each side offers its direct-link address.
    host_->in.direct = quick_direct({{TestNet::controller_direct_ip(), 9}, kV6Probe});
    host_->in.direct.timings.answer_wait = 2s;
    host_->in.direct.timings.connect_window = 8s;
    host_->in.direct.timings.handler_deadline = 8s;
  }
  void TearDown() override {
    controller_.reset();
    if (host_) host_->stop();
  }

  SessionController& controller() {
    SessionController::Options o;
    o.direct = link::ProbeTargets{{TestNet::host_direct_ip(), 9}, kV6Probe};
    controller_ = std::make_unique<SessionController>(
        *ctl_rt_, proto::SocketAddr{TestNet::relay_controller_ip(), relay_->port()}.to_string(), relay_->fingerprint(),
        std::move(o));
    return *controller_;
  }
  // A session whose video has moved to the direct path.
  SessionController& session_on_direct(const SessionLogs& logs) {
    host_->start();
    auto& c = controller();
    EXPECT_TRUE(c.connect(host_->wait_code()));
    EXPECT_TRUE(c.handshake().verdict);
    EXPECT_TRUE(eventually([&] { return c.direct_video_records() > 20; })) << logs.text();
    return c;
  }
  std::size_t keyframe_requests() {
    auto calls = host_->desktop.host->call_log();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "keyframe any"));
  }

  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<rt::Runtime> ctl_rt_;
  std::optional<TestHost> host_;
  std::unique_ptr<SessionController> controller_;
};

TEST_F(SessionRig, VideoFollowsTheDirectLinkThroughACutAndArrivesOnce) {
  if (!ready()) return;
  SessionLogs logs;
  // Media goes direct once the direct path has answered its probes; that switch is clean.
  auto& c = session_on_direct(logs);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(logs.has("to=Direct lost=false")) << logs.text();
  EXPECT_EQ(c.paths().current_path()->remote_address().ip, TestNet::host_direct_ip());
  EXPECT_EQ(c.video_gaps(), 0u);
  EXPECT_EQ(keyframe_requests(), 0u);

  // Cut: the direct path goes silent, media returns to the relay as a loss: flow control starts
  // over and the encoder is asked for one keyframe.
  auto& fw = *net_->forwarder();
  fw.set_loss(1.0);
  ASSERT_TRUE(eventually([&] { return keyframe_requests() == 1; })) << logs.text();
  EXPECT_TRUE(logs.has("to=Relay lost=true")) << logs.text();
  const auto direct_at_cut = c.direct_video_records();
  const auto all_at_cut = c.video_records();
  ASSERT_TRUE(eventually([&] { return c.video_records() > all_at_cut + 20; })) << logs.text();
  EXPECT_EQ(c.direct_video_records(), direct_at_cut);

  // Restored: back on the direct path after the hold, as a clean switch (no keyframe asked).
  fw.set_loss(0);
  ASSERT_TRUE(eventually([&] { return c.direct_video_records() > direct_at_cut + 20; })) << logs.text();
  EXPECT_EQ(keyframe_requests(), 1u);
  EXPECT_EQ(c.repeated_video_records(), 0u) << "each record once across every switch";
}

// 30 ms more round trip on the direct link: once the fast samples have left the window, the
// relay is clearly faster, and after 3 s of that media goes back to it without a loss.
TEST_F(SessionRig, AClearlyFasterRelayTakesMediaBackWithoutALoss) {
  if (!ready()) return;
  SessionLogs logs;
  auto& c = session_on_direct(logs);
  ASSERT_FALSE(HasFailure());

  net_->forwarder()->set_delay(15ms);
  auto slowed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return logs.has("to=Relay lost=false"); })) << logs.text();
  EXPECT_GE(std::chrono::steady_clock::now() - slowed, 3s);
  // Both paths were measured: the line gives each one's smallest round trip.
  auto text = logs.text();
  auto line = text.substr(text.find("to=Relay lost=false"));
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find(" relay_ms="), std::string::npos) << line;
  EXPECT_NE(line.find(" direct_ms="), std::string::npos) << line;
  EXPECT_FALSE(logs.has("lost=true")) << logs.text();
  EXPECT_EQ(keyframe_requests(), 0u) << "a clean switch resets nothing";
  const auto direct_then = c.direct_video_records(), all_then = c.video_records();
  ASSERT_TRUE(eventually([&] { return c.video_records() > all_then + 20; }));
  // What was already on its way on the delayed link still lands there (a loaded machine holds a
  // few more in the forwarder); after that, nothing more comes by the direct path.
  const auto direct_settled = c.direct_video_records(), all_settled = c.video_records();
  EXPECT_LE(direct_settled, direct_then + 8) << "the records already on their way";
  ASSERT_TRUE(eventually([&] { return c.video_records() > all_settled + 20; }));
  EXPECT_EQ(c.direct_video_records(), direct_settled) << "media stays on the relay";
  EXPECT_TRUE(c.paths().current_path()) << "the slower path stays";
  EXPECT_EQ(c.repeated_video_records(), 0u);
  EXPECT_EQ(c.video_gaps(), 0u);
}

// A video record that the direct path can't take within a second goes over the relay, and the
// host treats it as a loss of the direct path. The direct link stays up: acknowledgements from
// the controller are only slow, so its probes are still answered in time.
TEST_F(SessionRig, AVideoWriteStalledOnTheDirectPathGoesOverTheRelay) {
  if (!ready()) return;
  SessionLogs logs;
  auto& c = session_on_direct(logs);
  ASSERT_FALSE(HasFailure());

  // A record larger than what a stream buffers, on a path whose acknowledgements take 200 ms.
  net_->forwarder()->set_delay(1, 200ms);
  std::this_thread::sleep_for(300ms);
  host_->desktop.host->frame_bytes = 8u << 20;
  ASSERT_TRUE(eventually([&] { return logs.has("writing video to the direct path failed: the direct path stalled"); }))
      << logs.text();
  ASSERT_TRUE(eventually([&] { return logs.has("to=Relay lost=true"); })) << logs.text();
  auto text = logs.text();
  EXPECT_LT(text.find("the direct path stalled"), text.find("to=Relay lost=true")) << "the failure moved media, not silence";
  host_->desktop.host->frame_bytes = 2000;
  ASSERT_TRUE(eventually([&] { return keyframe_requests() == 1; })) << logs.text();
  const auto all_then = c.video_records();
  ASSERT_TRUE(eventually([&] { return c.video_records() > all_then + 20; })) << logs.text();
  EXPECT_EQ(c.repeated_video_records(), 0u) << "the stalled record came once, over the relay";
  EXPECT_TRUE(c.paths().current_path()) << "a failed write leaves the connection installed";
}

}  // namespace
}  // namespace tessary::testing
