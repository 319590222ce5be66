// Injection into a real X server (Xvfb) as an X client sees it.

#include <algorithm>
#include <gtest/gtest.h>

#include <random>

#include "app/host/input/input.h"
#include "app/host/input/x_logger.h"
#include "base/log.h"
#include "tests/fixtures/display_env.h"

namespace tessary::app::input {
namespace {

using namespace std::chrono_literals;
using E = proto::InputEvent;
using Ev = testutil::XLogger::Event;

// One X server for the whole program: `tessary-input` connects once per process.
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new testing::DisplayEnvironment);

class XTestInput : public ::testing::Test {
 protected:
  void SetUp() override {
    log::init_logging();  // TESSARY_LOG=debug shows what the injector does
    auto* x = testing::DisplayEnvironment::server();
    if (!x) GTEST_SKIP() << testing::DisplayEnvironment::why();
    auto l = testutil::XLogger::start(x->display());
    ASSERT_TRUE(l) << l.error();
    logger = std::move(*l);
  }
  void inject(std::vector<E> events, proto::DisplayInfo d = {0, "", 0, 0, 1920, 1080, true}) {
    for (const auto& e : events) inject_input(state, e, d);
  }
  // The logged events of `kind` once `n` of them arrived, or all there are after `limit`.
  std::vector<Ev> wait_for(Ev::Kind kind, std::size_t n, std::chrono::milliseconds limit = 2s) {
    std::vector<Ev> got;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      got.clear();
      for (auto& e : logger->events())
        if (e.kind == kind) got.push_back(e);
      if (got.size() >= n || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(1ms);
    }
    return got;
  }
  InjectorState state;
  std::unique_ptr<testutil::XLogger> logger;
};

TEST_F(XTestInput, KeysArriveByTheirKeyCodes) {
  inject({E::Key{"KeyA", true}, E::Key{"KeyA", false}, E::Key{"NumpadEnter", true}, E::Key{"NumpadEnter", false},
          E::Key{"Enter", true}, E::Key{"Enter", false}, E::Key{"Pause", true}, E::Key{"Pause", false}});
  auto presses = wait_for(Ev::KeyPress, 4);
  auto releases = wait_for(Ev::KeyRelease, 4);
  std::vector<std::uint32_t> p, r;
  for (auto& e : presses) p.push_back(e.detail);
  for (auto& e : releases) r.push_back(e.detail);
  EXPECT_EQ(p, (std::vector<std::uint32_t>{38, 104, 36, 127}));
  EXPECT_EQ(r, p);
  EXPECT_EQ(presses[0].keysym, 'a');
}

TEST_F(XTestInput, AbsoluteMovesReachTheCornersExactly) {
  const proto::DisplayInfo right_half{1, "", 960, 540, 960, 540, false};
  struct Case {
    float x, y;
    proto::DisplayInfo d;
    std::int16_t rx, ry;
  } cases[] = {
      {0, 0, {0, "", 0, 0, 1920, 1080, true}, 0, 0},
      {1, 1, {0, "", 0, 0, 1920, 1080, true}, 1919, 1079},
      {0, 0, right_half, 960, 540},
      {1, 0, right_half, 1919, 540},
      {0, 1, right_half, 960, 1079},
  };
  for (const auto& c : cases) {
    logger->clear();
    inject({E::MouseMove{c.x, c.y}}, c.d);
    auto m = wait_for(Ev::Motion, 1);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().x, c.rx);
    EXPECT_EQ(m.back().y, c.ry);
  }
  // Relative moves go from there.
  logger->clear();
  inject({E::MouseDelta{-10, -20}});
  auto m = wait_for(Ev::Motion, 1);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back().x, 950);
  EXPECT_EQ(m.back().y, 1059);
}

TEST_F(XTestInput, ButtonsAndWheelClicksWithRemainders) {
  using B = proto::MouseButton;
  for (auto b : {B::Left, B::Middle, B::Right, B::Back, B::Forward})
    inject({E::MouseButton{b, true}, E::MouseButton{b, false}});
  // 240 up: two clicks; 60 down twice: one; 120 right; 130 left and then 10 right: one left.
  inject({E::Wheel{0, 240}, E::Wheel{0, -60}, E::Wheel{0, -60}, E::Wheel{120, 0}, E::Wheel{-130, 0}, E::Wheel{10, 0}});
  auto presses = wait_for(Ev::ButtonPress, 10);
  std::vector<std::uint32_t> got;
  for (auto& e : presses) got.push_back(e.detail);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3, 8, 9, 4, 4, 5, 7, 6}));
  EXPECT_EQ(wait_for(Ev::ButtonRelease, 10).size(), 10u);
}

// Caps Lock on the host's keyboard: text comes out exactly as it was sent (letters of the keymap's
// keys, Shift's capitals, characters bound to spare codes), and the lock is still on afterwards
// for the keys pressed as keys. The reading client resolves keys as toolkits do, so it sees what
// Caps Lock does to them.
TEST_F(XTestInput, TextArrivesAsSentWithCapsLockOnWhichStaysOnForKeys) {
  inject({E::Key{"CapsLock", true}, E::Key{"CapsLock", false}});
  inject({E::Text{"aZ1!? \u00e9\u00c9\u0436\u0416"}, E::Key{"KeyQ", true}, E::Key{"KeyQ", false}});
  const std::u32string want = U"aZ1!? \u00e9\u00c9\u0436\u0416Q";
  std::u32string got;
  for (int i = 0; i < 500 && got.size() < want.size(); ++i) {
    std::this_thread::sleep_for(10ms);
    got = logger->typed();
  }
  inject({E::Key{"CapsLock", true}, E::Key{"CapsLock", false}});  // the X server is shared by every test here
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(std::uint32_t(got[i]), std::uint32_t(want[i])) << "character " << i;
}

// Far more characters than spare key codes, so codes are bound again and again, read by a client
// that handles each event 250 ms after the server made it: one that lags still resolves every code
// with the character it had when it was typed. (A code typed is bound again after 1 s; the rest
// of that second is for a loaded machine, whose scheduling makes the client later still. With
// 200 ms, this client misreads the first character.) Letters and shifted symbols come from the
// keymap's keys.
TEST_F(XTestInput, LongTextOfManyDistinctCharactersArrivesExactlyAtALaggingClient) {
  logger.reset();
  auto lagging = testutil::XLogger::start(testing::DisplayEnvironment::server()->display(), 250ms);
  ASSERT_TRUE(lagging) << lagging.error();
  logger = std::move(*lagging);
  std::vector<char32_t> alphabet;
  for (char32_t c = 0xA1; c <= 0xFF; ++c) alphabet.push_back(c);
  for (char32_t c = 0x391; c <= 0x3A9; ++c) alphabet.push_back(c);
  for (char32_t c = 0x410; c <= 0x44F; ++c) alphabet.push_back(c);
  for (char32_t c = 0x4E00; c < 0x4E00 + 120; ++c) alphabet.push_back(c);
  for (char32_t c = 0x1F600; c < 0x1F640; ++c) alphabet.push_back(c);
  for (char32_t c : std::u32string_view(U"abcxyzABCXYZ019!@#$%^&*()_+{}|:\"<>?~ .,"))
    for (int twice = 0; twice < 2; ++twice) alphabet.push_back(c);
  std::mt19937 rng(13);
  std::u32string want;
  for (int i = 0; i < 300; ++i) want.push_back(alphabet[rng() % alphabet.size()]);
  std::string utf8;
  for (char32_t c : want) {
    if (c < 0x80) {
      utf8 += char(c);
    } else if (c < 0x800) {
      utf8 += char(0xC0 | (c >> 6)), utf8 += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      utf8 += char(0xE0 | (c >> 12)), utf8 += char(0x80 | ((c >> 6) & 0x3F)), utf8 += char(0x80 | (c & 0x3F));
    } else {
      utf8 += char(0xF0 | (c >> 18)), utf8 += char(0x80 | ((c >> 12) & 0x3F)), utf8 += char(0x80 | ((c >> 6) & 0x3F));
      utf8 += char(0x80 | (c & 0x3F));
    }
  }
  SessionInput session(1);
  session.forward({E::Text{utf8}}, std::nullopt);
  std::u32string got;
  for (int i = 0; i < 6000 && got.size() < want.size(); ++i) {
    std::this_thread::sleep_for(10ms);
    got = logger->typed();
  }
  ASSERT_EQ(got.size(), want.size());
  auto diff = std::mismatch(want.begin(), want.end(), got.begin());
  EXPECT_TRUE(diff.first == want.end()) << "the text differs from character " << (diff.first - want.begin())
                                        << ": U+" << std::hex << std::uint32_t(*diff.first) << " typed, U+"
                                        << std::uint32_t(*diff.second) << " read";
  auto bound = wait_for(Ev::Mapping, 2).size();
  EXPECT_GT(bound, 1u) << "the pool was bound more than once";
  // After a second of quiet the spare codes are given back: one more mapping change.
  EXPECT_GT(wait_for(Ev::Mapping, bound + 1, 5s).size(), bound);
}

}  // namespace
}  // namespace tessary::app::input
