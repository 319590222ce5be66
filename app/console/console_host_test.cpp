// Console connections with sessions on a real host: the bridge's listener, connections and
// engines, and the engine tests' host (runner, gate, session link, a desktop replaying an H.264
// clip), all through tessary-relay on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/config/lang.h"
#include "app/config/test_support.h"
#include "app/console/connection_fixture.h"
#include "base/rt/test_util.h"
#include "link/secure/crypto.h"
#include "tests/controller/rig.h"

namespace tessary::app::console {
namespace {

using config::testing::LogCapture;
using rt::testing::eventually;

class ConsoleWithHost : public config::testing::StoreDir {
 protected:
  void SetUp() override {
    StoreDir::SetUp();
    rig_.emplace();
    auto& clip = rig_->desktop->clip->clip;
    clip.units = link::testing::make_h264_stream(dir_ / "clip.h264", 320, 240, 60, 15);
    if (clip.units.empty()) GTEST_SKIP() << "ffmpeg with libx264 is needed";
    clip.width = 320;
    clip.height = 240;
    ASSERT_TRUE(rig_->start(config::Consent::Unattended, dir_));
    bridge_.emplace(true, kHandshakeLimit,
                    link::RelaySettings{rig_->relay.address(), "tech", "Debian 12",
                                        link::CertTrust::fixed_to(rig_->relay.fingerprint())});
    // Every connection its own controller, so that each pairs on its own.
    bridge_->app->identity = [] {
      link::ControllerIdentity id;
      link::crypto::random_bytes(id.key.span());
      id.name = "tech";
      id.os = "Debian 12";
      return std::optional<link::ControllerIdentity>(id);
    };
  }
  void TearDown() override {
    bridge_.reset();
    if (rig_) rig_->stop();
    rig_.reset();
    StoreDir::TearDown();
  }

  // A console whose engine reached the relay and opened a session on the host: the reply.
  std::string open_session(ConsoleClient& cl, std::uint32_t ch) {
    EXPECT_FALSE(cl.until(R"({"type":"server","state":{"state":"connected"})").empty());
    nlohmann::json req = {{"id", 1}, {"cmd", "connect"}, {"code", rig_->code()}, {"ch", ch},
                          {"pairing", rig_->shared.snapshot().host.pairing.value_or("")}};
    cl.send(req.dump());
    return cl.until(R"({"type":"reply")", 200);
  }
  std::size_t host_sessions() { return rig_->shared.snapshot().host.controllers.size(); }

  std::optional<tessary::testing::EngineHostRig> rig_;
  std::optional<LiveConsole> bridge_;
};

TEST_F(ConsoleWithHost, HostModeClosesEveryConnectionsEngineAndItsSessions) {
  auto& c = *bridge_;
  ConsoleClient a(c.port, "/" + c.token), b(c.port, "/" + c.token);
  for (auto [cl, ch] : {std::pair{&a, 1u}, std::pair{&b, 2u}}) {
    auto reply = open_session(*cl, ch);
    EXPECT_EQ(reply.rfind(R"({"type":"reply","id":1,"ok":{)", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("sid":)"), std::string::npos) << reply;
  }
  ASSERT_TRUE(eventually([&] { return host_sessions() == 2; })) << host_sessions();
  // Media flows to both before the switch.
  for (ConsoleClient* cl : {&a, &b}) {
    bool binary = false;
    for (int i = 0; i < 200 && !binary; ++i) {
      auto [m, ec] = cl->next();
      ASSERT_FALSE(ec) << ec.message();
      binary = !cl->ws.got_text();
    }
    EXPECT_TRUE(binary);
  }

  LogCapture log;
  c.app->status.modify([](state::StatusView& v) {
    v.mode = state::Mode::Host;
    return true;
  });
  for (ConsoleClient* cl : {&a, &b}) {
    auto end = cl->until("never", 100000);
    EXPECT_EQ(end.rfind("error: ", 0), 0u) << end;
    EXPECT_EQ(end.find("timeout"), std::string::npos) << "the connection stayed open";
  }
  // The engines went with their connections, and their sessions with them.
  EXPECT_TRUE(eventually([&] { return host_sessions() == 0; })) << host_sessions();
  EXPECT_EQ(log.text().find("console disconnected"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tessary::app::console
