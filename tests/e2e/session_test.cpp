// A session as a user meets it: the code and the pairing code typed into the web console, the
// host's user declining and then allowing, the host's own screen in the console's picture, and the console's keys and mouse reaching a window on the host.
#include <xcb/xcb.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/rig.h"
#include "tests/fixtures/process.h"

namespace tessary::e2e {
namespace {

std::pair<int, int> host_pointer(tessary::testing::XClient& x) {
  xcb_connection_t* c = x.connection();
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
  if (!r) return {-1, -1};
  std::pair<int, int> at{r->root_x, r->root_y};
  free(r);
  return at;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EndToEnd, PairsByCodeIsDeclinedThenAllowedAndShowsTheHostsScreen) {
  auto started = Rig::start();
  if (!started && started.error().find("not installed") != std::string::npos) GTEST_SKIP() << started.error();
  ASSERT_TRUE(started) << started.error();
  Rig& rig = **started;
  draw_quadrants(rig.screen());
  E2E_STEP(code, rig.code());
  E2E_STEP(pairing, rig.pairing());
  ASSERT_EQ(code->size(), 6u);
  E2E_OPEN_BROWSER(rig);

  // A first connection needs the pairing code; then the host's user is asked, and declines.
  E2E_STEP(asked, rig.browser({{"do", "connect"}, {"code", *code}, {"pairing", *pairing}}));
  EXPECT_EQ((*asked)["overlay"], "approving") << asked->dump();
  E2E_STEP(request, rig.next_request());
  EXPECT_EQ(request->peer.name, "console-fixture");
  rig.answer(request->session_id, false);
  E2E_STEP(declined, rig.browser({{"do", "waitState"}, {"want", "closed"}}));
  EXPECT_NE((*declined)["text"].get<std::string>().find("The remote user declined the connection"), std::string::npos)
      << declined->dump();

  // Reconnecting asks again; allowed, the console shows the host's screen itself.
  E2E_STEP(again, rig.browser({{"do", "reconnect"}}));
  E2E_STEP(second, rig.next_request());
  EXPECT_NE(second->session_id, request->session_id);
  rig.answer(second->session_id, true);
  E2E_STEP(live, rig.browser({{"do", "waitState"}, {"want", "live"}}));
  E2E_STEP(shown, rig.browser(quadrants_shown()));
  // Both ends reach each other on loopback: the picture comes the direct way.
  E2E_STEP(direct, rig.path_shown("Direct"));

  // A terminal on the host that writes what it is typed to a file; focus follows the pointer.
  const auto typed = rig.dir() / "typed.txt";
  tessary::testing::Child term = tessary::testing::spawn(
      {"/usr/bin/xterm", "-geometry", "60x8+0+0", "-e", "/bin/sh", "-c", "exec cat > " + typed.string()},
      {"DISPLAY=" + rig.display().display(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(holds_within(60s, [&] { return std::filesystem::exists(typed); })) << "the host's terminal didn't start";
  E2E_STEP(moved, rig.browser({{"do", "pointer"}, {"fx", 0.1}, {"fy", 0.05}, {"click", true}}));
  std::pair<int, int> at;
  EXPECT_TRUE(holds_within(60s, [&] {
    at = host_pointer(rig.screen());
    return std::abs(at.first - 128) <= 4 && std::abs(at.second - 36) <= 4;
  })) << "the host's pointer is at " << at.first << "," << at.second;
  // Shift held for the capital, as a user types it.
  E2E_STEP(capital, rig.browser({{"do", "type"}, {"press", "Shift+KeyT"}}));
  E2E_STEP(keys, rig.browser({{"do", "type"}, {"text", "essary e2e 42"}, {"press", "Enter"}}));
  EXPECT_TRUE(holds_within(60s, [&] { return file_text(typed) == "Tessary e2e 42\n"; })) << file_text(typed);
  term.stop();
}

}  // namespace
}  // namespace tessary::e2e
