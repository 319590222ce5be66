// Capture against a real X server: a private Xvfb per test, drawn on by a small X client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/host/capture/capture.h"
#include "app/host/capture/displays.h"
#include "app/host/capture/x11.h"
#include "tests/fixtures/xvfb.h"

namespace tessary::app::host {
namespace {

using namespace std::chrono_literals;
using tessary::testing::XClient;
using tessary::testing::Xvfb;

// Points DISPLAY at the test's server for the capture code, which follows Xlib's rules.
struct DisplayEnv {
  explicit DisplayEnv(const std::string& d) { setenv("DISPLAY", d.c_str(), 1); }
  ~DisplayEnv() { unsetenv("DISPLAY"); }
};

std::shared_ptr<CaptureRegistry> x11_registry(X11CaptureOptions options = {}) {
  return std::make_shared<CaptureRegistry>([options] { return make_x11_capture_backend(options); });
}

// Waits for a picture newer than `seen` and returns it.
std::pair<std::shared_ptr<CapturedFrame>, std::uint64_t> next_frame(CaptureShared& s, std::uint64_t seen) {
  wait_capture_news(s, seen, ~0ull, 3s);
  auto f = latest_frame(s, seen);
  EXPECT_TRUE(f) << "no picture within 3 s";
  if (!f) return {nullptr, seen};
  return *f;
}

// Polls (bounded) for the capture's failure text.
std::optional<std::string> failure_within(CaptureShared& s, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (auto text = capture_failure(s)) return text;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::uint32_t pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels().data() + (std::size_t{y} * f.width + x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

TEST(X11Displays, OneAndTwoMonitors) {
  {
    auto x = Xvfb::start({.width = 1024, .height = 768});
    if (!x) GTEST_SKIP() << x.error();
    DisplayEnv env(x->display());
    auto d = enumerate_displays();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].x, 0);
    EXPECT_EQ(d[0].width, 1024u);
    EXPECT_EQ(d[0].height, 768u);
    EXPECT_TRUE(d[0].primary);  // none marked: the one at (0, 0)
  }
  auto x = Xvfb::start({.two_monitors = true});
  if (!x) GTEST_SKIP() << x.error();
  DisplayEnv env(x->display());
  auto d = enumerate_displays();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (proto::DisplayInfo{0, "DP-2", 0, 0, 1920, 1080, true}));
  EXPECT_EQ(d[1], (proto::DisplayInfo{1, "DP-1", 1920, 0, 1920, 1080, false}));
}

TEST(X11Capture, DrawnRectanglesArePixelExactPerMonitor) {
  auto x = Xvfb::start({.two_monitors = true});
  if (!x) GTEST_SKIP() << x.error();
  DisplayEnv env(x->display());
  auto client = XClient::connect(x->display());
  ASSERT_TRUE(client) << client.error();
  client->fill(0, 0, 3840, 1080, 0x000000);
  client->fill(100, 50, 30, 20, 0xff8000);          // on the left monitor (index 0)
  client->fill(1920 + 7, 9, 5, 4, 0x12ab34);        // on the right monitor (index 1)

  auto registry = x11_registry();
  auto left = registry->subscribe(0, 30);
  auto right = registry->subscribe(1, 30);
  auto [l, lgen] = next_frame(left->shared(), 0);
  auto [r, rgen] = next_frame(right->shared(), 0);
  ASSERT_TRUE(l && r);
  ASSERT_EQ(l->width, 1920u);
  ASSERT_EQ(r->height, 1080u);
  ASSERT_EQ(l->pixels().size(), 1920u * 1080 * 4);
  for (std::uint32_t y = 48; y < 72; ++y) {
    for (std::uint32_t xx = 98; xx < 132; ++xx) {
      bool inside = xx >= 100 && xx < 130 && y >= 50 && y < 70;
      ASSERT_EQ(pixel(*l, xx, y), inside ? 0xff8000u : 0u) << xx << "," << y;
    }
  }
  EXPECT_EQ(pixel(*r, 7, 9), 0x12ab34u);
  EXPECT_EQ(pixel(*r, 11, 12), 0x12ab34u);
  EXPECT_EQ(pixel(*r, 12, 12), 0u);
  EXPECT_EQ(pixel(*r, 7, 13), 0u);

  // A change on the right monitor is an image there only, whose changed rows are the drawn
  // ones in the monitor's own rows; the first picture of a capture is every row.
  EXPECT_TRUE(capture_changes(right->shared(), 0, rgen).everything());
  client->fill(1920 + 500, 500, 10, 10, 0x0000ff);
  auto [r2, rgen2] = next_frame(right->shared(), rgen);
  ASSERT_TRUE(r2);
  EXPECT_EQ(pixel(*r2, 505, 505), 0x0000ffu);
  EXPECT_FALSE(latest_frame(left->shared(), lgen));
  ChangedRows rows = capture_changes(right->shared(), rgen, rgen2);
  ASSERT_FALSE(rows.everything());
  ASSERT_EQ(rows.bands().size(), 1u);
  EXPECT_LE(rows.bands()[0].first, 500u);
  EXPECT_GE(rows.bands()[0].second, 510u);
  EXPECT_LT(rows.count(1080), 100u);
}

// Whether the capture shows `rgb` at (x, y) of its monitor within 3 s; `seen` follows the
// pictures looked at.
bool shows_within_3s(CaptureShared& s, std::uint64_t& seen, std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
  const auto end = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    if (auto f = latest_frame(s, seen)) {
      seen = f->second;
      if (pixel(*f->first, x, y) == rgb) return true;
    }
    auto left = end - std::chrono::steady_clock::now();
    if (left <= 0s) return false;
    wait_capture_news(s, seen, ~0ull, left);
  }
}

// Captures of two monitors that open at the same moment, round after round in one process (two
// monitors reopening after a layout change, two sessions reconnecting together). From the second
// round on, the connection the last round kept is there for the taking: if both captures read
// with it, a change reported for one is taken by the other, and the first never hears of its
// monitor again. Each round draws three changes on each monitor; each capture must see its own.
TEST(X11Capture, TwoMonitorsOpenedTogetherEachSeeTheirOwnChanges) {
  auto x = Xvfb::start({.two_monitors = true});
  if (!x) GTEST_SKIP() << x.error();
  DisplayEnv env(x->display());
  auto client = XClient::connect(x->display());
  ASSERT_TRUE(client) << client.error();
  auto registry = x11_registry();
  constexpr int kRounds = 20;
  int frozen = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Index 0 is DP-2 at the root's left half, index 1 DP-1 at its right half.
    std::unique_ptr<CaptureHandle> h[2] = {registry->subscribe(0, 30), registry->subscribe(1, 30)};
    std::uint64_t seen[2] = {0, 0};
    bool froze = false;
    for (int change = 0; change < 3 && !froze; ++change) {
      auto colour = [&](int side) { return 0x204060 + std::uint32_t((round * 3 + change) << 8) + std::uint32_t(side); };
      for (int side = 0; side < 2; ++side) client->fill(side * 1920 + 100, 100, 64, 64, colour(side));
      for (int side = 0; side < 2 && !froze; ++side) {
        froze = !shows_within_3s(h[side]->shared(), seen[side], 132, 132, colour(side));
      }
    }
    frozen += froze;
    h[0].reset();
    h[1].reset();
    ASSERT_TRUE(registry->wait_idle(10s));
  }
  EXPECT_EQ(frozen, 0) << "a monitor's picture froze in " << frozen << " of " << kRounds << " rounds";
}

// The System V segments this process created, with their permission bits.
std::vector<std::string> own_sysv_segments() {
  std::ifstream f("/proc/sysvipc/shm");
  std::string line;
  std::getline(f, line);  // header: key shmid perms size cpid ...
  std::vector<std::string> perms;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string key, id, perm, size, cpid;
    in >> key >> id >> perm >> size >> cpid;
    if (cpid == std::to_string(getpid())) perms.push_back(perm);
  }
  return perms;
}

TEST(X11Capture, EveryWayOfReadingIsPixelExactAndPrivate) {
  auto x = Xvfb::start({.width = 640, .height = 480});
  if (!x) GTEST_SKIP() << x.error();
  DisplayEnv env(x->display());
  auto client = XClient::connect(x->display());
  ASSERT_TRUE(client) << client.error();
  client->fill(0, 0, 640, 480, 0x000000);
  client->fill(33, 44, 7, 5, 0x5599dd);
  const std::pair<const char*, X11CaptureOptions> ways[] = {
      {"memfd", {}}, {"System V", {.fd_passing = false}}, {"GetImage", {.shm = false}}};
  for (const auto& [what, options] : ways) {
    auto registry = x11_registry(options);
    auto h = registry->subscribe(0, 30);
    auto [f, gen] = next_frame(h->shared(), 0);
    ASSERT_TRUE(f) << what;
    EXPECT_EQ(pixel(*f, 33, 44), 0x5599ddu) << what;
    EXPECT_EQ(pixel(*f, 39, 48), 0x5599ddu) << what;
    EXPECT_EQ(pixel(*f, 40, 48), 0u) << what;
    // Screen pixels never sit where other users could attach: segments are 0600, and already
    // marked for removal (01000) so that nothing can attach once we and the server let go.
    for (const auto& perm : own_sysv_segments()) {
      unsigned mode = static_cast<unsigned>(std::stoul(perm, nullptr, 8));
      EXPECT_EQ(mode & 0777, 0600u) << what;
      EXPECT_TRUE(mode & 01000) << what << ": not removed after attaching";
    }
    if (std::string(what) == "System V") {
      EXPECT_FALSE(own_sysv_segments().empty());
    }
    f.reset();
    h.reset();
    ASSERT_TRUE(registry->wait_idle(10s));
  }
}

// A capture keeps the segments it lets go, with its connection, for the next capture of the
// process: the next one must read its own server's current screen into them, never what the
// last capture left there nor another server's screen.
TEST(X11Capture, ALaterCaptureReadsItsOwnScreenIntoKeptSegments) {
  auto first_server = Xvfb::start({.width = 320, .height = 240});
  if (!first_server) GTEST_SKIP() << first_server.error();
  auto other_server = Xvfb::start({.width = 320, .height = 240});
  if (!other_server) GTEST_SKIP() << other_server.error();
  // What a client draws lasts as long as it stays connected.
  auto first_client = XClient::connect(first_server->display());
  ASSERT_TRUE(first_client) << first_client.error();
  auto other_client = XClient::connect(other_server->display());
  ASSERT_TRUE(other_client) << other_client.error();
  auto draw = [&](Xvfb& x, std::uint32_t rgb) {
    (&x == &*first_server ? *first_client : *other_client).fill(0, 0, 320, 240, rgb);
  };
  struct Step {
    Xvfb* server;
    std::uint32_t rgb;
  };
  const Step steps[] = {{&*first_server, 0x112233}, {&*first_server, 0x445566}, {&*other_server, 0x778899},
                        {&*first_server, 0xaabbcc}};
  for (const auto& [server, rgb] : steps) {
    draw(*server, rgb);
    DisplayEnv env(server->display());
    auto registry = x11_registry();
    auto h = registry->subscribe(0, 30);
    auto [f, gen] = next_frame(h->shared(), 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(pixel(*f, 0, 0), rgb) << server->display();
    EXPECT_EQ(pixel(*f, 319, 239), rgb) << server->display();
    f.reset();
    h.reset();
    ASSERT_TRUE(registry->wait_idle(10s));
  }
}

TEST(X11Capture, IdleScreenPublishesNothingAndCursorShapesArriveOnce) {
  auto x = Xvfb::start({.width = 800, .height = 600});
  if (!x) GTEST_SKIP() << x.error();
  DisplayEnv env(x->display());
  auto client = XClient::connect(x->display());
  ASSERT_TRUE(client) << client.error();
  client->warp(400, 300);
  auto registry = x11_registry();
  auto h = registry->subscribe(0, 30);
  CaptureShared& s = h->shared();
  auto [first, gen] = next_frame(s, 0);
  ASSERT_TRUE(first);
  auto before = wait_capture_news(s, gen, ~0ull, 0ms);

  // An idle screen: nothing at all for a second.
  auto word = s.wake_word.load();
  auto news = wait_capture_news(s, gen, before.cursor_changes, 1s);
  EXPECT_EQ(news.frame_generation, gen);
  EXPECT_EQ(news.cursor_changes, before.cursor_changes);
  EXPECT_EQ(s.wake_word.load(), word);

  // A new cursor: one new shape with the expected pixels.
  const std::uint32_t argb[6] = {0xffff0000, 0x8000ff00, 0x00000000, 0xff0000ff, 0xffffffff, 0x40404040};
  auto shape_gen = capture_cursor(s).shape_generation;
  ASSERT_TRUE(client->set_cursor({3, 2, 2, 1, argb}));
  news = wait_capture_news(s, gen, news.cursor_changes, 3s);
  auto cur = capture_cursor(s);
  EXPECT_EQ(cur.state, 1);
  EXPECT_EQ(cur.shape_generation, shape_gen + 1);
  ASSERT_TRUE(cur.shape);
  EXPECT_EQ(cur.shape->width, 3);
  EXPECT_EQ(cur.shape->height, 2);
  EXPECT_EQ(cur.shape->hot_x, 2);
  EXPECT_EQ(cur.shape->hot_y, 1);
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 0, 0,
                                          0, 0, 255, 255, 255, 255, 255, 255, 64, 64, 64, 64};
  EXPECT_EQ(cur.shape->rgba, rgba);

  // The same picture set again: no new generation. A hidden pointer: state 0.
  ASSERT_TRUE(client->set_cursor({3, 2, 2, 1, argb}));
  ASSERT_TRUE(client->hide_cursor());
  news = wait_capture_news(s, gen, news.cursor_changes, 3s);
  cur = capture_cursor(s);
  EXPECT_EQ(cur.state, 0);
  EXPECT_EQ(cur.shape_generation, shape_gen + 1);
}

TEST(X11Capture, MissingDisplayIndexReportsFromTheFourthFailure) {
  auto x = Xvfb::start({.width = 640, .height = 480});
  if (!x) GTEST_SKIP() << x.error();
  DisplayEnv env(x->display());
  auto registry = x11_registry();
  auto h = registry->subscribe(2, 30);
  auto text = failure_within(h->shared(), 20s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "display 2 doesn't exist");
  h.reset();
  EXPECT_TRUE(registry->wait_idle(10s));
}

TEST(X11Capture, VanishingServerInterruptsThenFailsToOpen) {
  // A server started outside the fixture (the demo's, by its test) may take the number in the
  // moment between our server's end and its holding; the capture would then meet that server,
  // so the case starts again on a new one.
  for (int attempt = 1;; ++attempt) {
    auto x = Xvfb::start({.width = 640, .height = 480});
    if (!x) GTEST_SKIP() << x.error();
    DisplayEnv env(x->display());
    auto registry = x11_registry();
    auto h = registry->subscribe(0, 30);
    ASSERT_TRUE(next_frame(h->shared(), 0).first);
    if (!x->vanish()) {
      ASSERT_LT(attempt, 3) << "another X server took the display at once, each time";
      h.reset();
      ASSERT_TRUE(registry->wait_idle(10s));
      continue;
    }
    auto text = failure_within(h->shared(), 20s);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("can't connect to the X display"), std::string::npos) << *text;
    h.reset();
    EXPECT_TRUE(registry->wait_idle(10s));
    return;
  }
}

}  // namespace
}  // namespace tessary::app::host
