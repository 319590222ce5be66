// An in-process host end to end: start_host with its real runner and desktop, a private Xvfb with
// two monitors, a temporary config.toml, tessary-relay on loopback and scripted controllers.
#include <gtest/gtest.h>

#include "app/config/host_store.h"
#include "app/config/lang.h"
#include "app/config/test_support.h"
#include "app/host/host.h"
#include "app/host/session.h"
#include "base/log.h"
#include "link/host/desktop.h"
#include "tests/fixtures/xvfb.h"
#include "tests/relay/relay_process.h"
#include "tests/session/controller.h"

namespace tessary::app::host {
namespace {

using namespace std::chrono_literals;
using tessary::testing::RelayProcess;
using tessary::testing::SessionController;

class HostEndToEnd : public config::testing::ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    if (std::getenv("TESSARY_LOG")) log::init_cli_logging();
    os::set_secret_store(config::testing::fake_secret_store("me"));
    choose_lang(Lang::En);
    auto x = tessary::testing::Xvfb::start({.width = 640, .height = 360, .two_monitors = true});
    if (!x) GTEST_SKIP() << x.error();
    xvfb_.emplace(std::move(*x));
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }
  void TearDown() override {
    if (host_) {
      host_->runner->abort_all();
      rt::testing::run_on(rt_, host_->runner->wait());
      host_.reset();
    }
    os::set_secret_store(nullptr);
    ConfigDir::TearDown();
  }

  void start(config::Consent consent) {
    settings_.consent = consent;
    HostServices s;
    s.relay = link::RelaySettings{relay_.address(), "host-machine", "Debian 12",
                                  link::CertTrust::fixed_to(relay_.fingerprint())};
    s.desktop = std::make_shared<HostDesktop>();
    s.files = link::host::no_file_transfers;
    HostStartOptions o;
    o.settings = &settings_;
    o.main_loop = relay_main_loop(std::move(s));
    host_.emplace(start_host(rt_.executor(), shared_, std::move(o)));
    ASSERT_TRUE(rt::testing::eventually([&] { return shared_.snapshot().host.code.has_value(); }));
  }
  // A controller that pairs with the code the host shows, up to the host's verdict.
  std::unique_ptr<SessionController> pair(std::string name) {
    auto st = shared_.snapshot().host;
    SessionController::Options o;
    o.handshake.pattern = link::TrustState{link::TrustState::Pairing};
    o.handshake.pairing_code = st.pairing.value_or("");
    o.handshake.control_code = *st.code;
    o.handshake.intro.name = std::move(name);
    auto c = std::make_unique<SessionController>(rt_, relay_.address(), relay_.fingerprint(), std::move(o));
    EXPECT_TRUE(c->connect(*st.code));
    auto v = c->handshake();
    EXPECT_TRUE(v.verdict && !v.verdict->refusal) << v.error;
    return c;
  }
  // Answers the one request waiting for the local user.
  void answer(bool allow) {
    ASSERT_TRUE(rt::testing::eventually([&] { return shared_.snapshot().host.requests.size() == 1; }));
    auto req = shared_.snapshot().host.requests[0];
    host_->gate->gate_answer(req.session_id, allow);
    ASSERT_TRUE(rt::testing::eventually([&] { return shared_.snapshot().host.requests.empty(); }));
  }

  rt::Runtime rt_{{.workers = 4}};
  RelayProcess relay_;
  std::optional<tessary::testing::Xvfb> xvfb_;
  config::Config settings_;
  state::HostShared shared_;
  std::optional<Host> host_;
};

TEST_F(HostEndToEnd, PairedByCodeAskedAndShownBothScreens) {
  start(config::Consent::Ask);
  EXPECT_EQ(shared_.snapshot().host.server, proto::ServerState::connected());

  auto allowed = pair("alice");
  answer(true);
  ASSERT_TRUE(allowed->wait_for<proto::HostMsg::Hello>());
  auto hello = allowed->messages_of<proto::HostMsg::Hello>()[0].hello;
  EXPECT_EQ(hello.displays.size(), 2u);
  EXPECT_EQ(hello.platform, proto::HostPlatform{proto::HostPlatform::Linux});
  EXPECT_TRUE(hello.actions.empty());
  ASSERT_TRUE(rt::testing::eventually([&] { return shared_.snapshot().host.controllers.size() == 1; }));
  EXPECT_TRUE(rt::testing::eventually([&] { return allowed->video_records() >= 2; })) << allowed->video_records();

  // The pairing is in config.toml, with the name the controller gave.
  auto stored = config::read_host_state().paired;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "alice");
  EXPECT_EQ(shared_.snapshot().host.paired, 1u);

  auto declined = pair("bob");
  answer(false);
  ASSERT_TRUE(declined->wait_for<proto::HostMsg::Bye>());
  EXPECT_EQ(declined->messages_of<proto::HostMsg::Bye>()[0].reason, proto::ByeReason{proto::ByeReason::Declined});
  EXPECT_TRUE(declined->messages_of<proto::HostMsg::Hello>().empty());
  EXPECT_EQ(declined->video_records(), 0u);
}

}  // namespace
}  // namespace tessary::app::host
