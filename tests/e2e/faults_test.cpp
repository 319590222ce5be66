// Faults a user can meet in the middle of a session: the relay dies and comes back, the host
// process dies. The console must say what happened and nothing may hang.
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/rig.h"

namespace tessary::e2e {
namespace {

TEST(EndToEndFaults, RelayKilledAndBackThenHostKilled) {
  auto started = Rig::start({.access = "open", .consent = "unattended"});
  ASSERT_TRUE(started) << started.error();
  Rig& rig = **started;
  draw_quadrants(rig.screen());
  E2E_OPEN_BROWSER(rig);
  E2E_STEP(shown, rig.connect_showing_pattern());

  // The relay dies without a word: the console shows its server lost and the session ends;
  // once the relay returns, the console shows it back and the host registers again by itself.
  rig.kill_relay();
  E2E_STEP(lost, rig.browser({{"do", "waitServer"}, {"want", "lost"}}));
  E2E_STEP(back, rig.restart_relay());
  E2E_STEP(up, rig.browser({{"do", "waitServer"}, {"want", "connected"}, {"timeoutMs", 60000}}, 90s));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (rig.host_server_state() != "connected" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(rig.host_server_state(), "connected") << "the host didn't register again";
  E2E_STEP(over, rig.browser({{"do", "waitState"}, {"want", "closed"}, {"timeoutMs", 60000}}, 90s));

  // A new session by the host's (new) code; then the host process dies.
  E2E_STEP(closed, rig.browser({{"do", "closeTab"}}));
  E2E_STEP(shown2, rig.connect_showing_pattern());
  rig.kill_host();
  // The session ends as the host gone offline, and the console waits for it to come back
  // (with a way to close): a state that says so, never a frozen picture.
  E2E_STEP(ended, rig.browser({{"do", "waitState"}, {"want", "waiting"}, {"timeoutMs", 90000}}, 120s));
  EXPECT_NE((*ended)["text"].get<std::string>().find("went offline"), std::string::npos) << ended->dump();
}

}  // namespace
}  // namespace tessary::e2e
