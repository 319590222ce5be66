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
  host_->start();
  auto& c = controller();
  ASSERT_TRUE(c.connect(host_->wait_code()));
  ASSERT_TRUE(c.handshake().verdict);

  // Media goes direct once the direct path has answered its probes; that switch is clean.
  ASSERT_TRUE(eventually([&] { return c.direct_video_records() > 20; })) << logs.text();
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

}  // namespace
}  // namespace tessary::testing
