// Injection into a real X server (Xvfb) as an X client sees it.

#include <algorithm>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <csignal>
#include <optional>
#include <random>
#include <set>

#include "app/host/input/input.h"
#include "app/host/input/x_logger.h"
#include "app/host/input/xcb_xkb.h"
#include "base/log.h"
#include "tests/fixtures/display_env.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/xvfb.h"

namespace tessary::app::input {
namespace {

using namespace std::chrono_literals;
using E = proto::InputEvent;
using Ev = testutil::XLogger::Event;

// One X server for the whole program: `tessary-input` connects once per process. It can grow to
// 3840 × 1080 and starts at 1920 × 1080 (RandR), so that a test can add a screen's width.
[[maybe_unused]] auto* g_env =
    ::testing::AddGlobalTestEnvironment(new testing::DisplayEnvironment(testing::XvfbOptions{.width = 3840, .height = 1080}));
struct NarrowScreen : ::testing::Environment {
  void SetUp() override {
    if (auto* x = testing::DisplayEnvironment::server()) x->run({"xrandr", "--fb", "1920x1080"});
  }
};
[[maybe_unused]] auto* g_narrow = ::testing::AddGlobalTestEnvironment(new NarrowScreen);

std::string utf8_of(const std::u32string& s) {
  std::string u;
  for (char32_t c : s) {
    if (c < 0x80) {
      u += char(c);
    } else if (c < 0x800) {
      u += char(0xC0 | (c >> 6)), u += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      u += char(0xE0 | (c >> 12)), u += char(0x80 | ((c >> 6) & 0x3F)), u += char(0x80 | (c & 0x3F));
    } else {
      u += char(0xF0 | (c >> 18)), u += char(0x80 | ((c >> 12) & 0x3F)), u += char(0x80 | ((c >> 6) & 0x3F));
      u += char(0x80 | (c & 0x3F));
    }
  }
  return u;
}

// The keymap as any client reads it: each code's row of key symbols.
struct Keymap {
  int min = 8, per = 0;
  std::vector<std::uint32_t> syms;
  std::vector<std::uint32_t> row(int code) const {
    auto b = syms.begin() + std::ptrdiff_t((code - min) * per);
    return {b, b + per};
  }
  bool empty_row(int code) const {
    auto r = row(code);
    return std::all_of(r.begin(), r.end(), [](std::uint32_t s) { return s == 0; });
  }
  int max() const { return per ? min + int(syms.size()) / per - 1 : min - 1; }
  friend bool operator==(const Keymap&, const Keymap&) = default;
};

// A connection of the test's own, as the local user's tools have one.
struct Client {
  xcb_connection_t* c = xcb_connect(testing::DisplayEnvironment::server()->display().c_str(), nullptr);
  ~Client() { xcb_disconnect(c); }
  Keymap keymap() {
    const xcb_setup_t* setup = xcb_get_setup(c);
    Keymap k;
    k.min = setup->min_keycode;
    auto* r = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(setup->max_keycode - setup->min_keycode + 1)), nullptr);
    if (!r) return k;
    k.per = r->keysyms_per_keycode;
    k.syms.assign(xcb_get_keyboard_mapping_keysyms(r), xcb_get_keyboard_mapping_keysyms(r) + xcb_get_keyboard_mapping_keysyms_length(r));
    free(r);
    return k;
  }
  // Gives each code one symbol on every level, or none (0), the way xmodmap does.
  void set(const std::vector<int>& codes, std::uint32_t sym, int per) {
    std::vector<std::uint32_t> row(std::size_t(per), sym);
    for (int code : codes) xcb_change_keyboard_mapping(c, 1, xcb_keycode_t(code), std::uint8_t(per), row.data());
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  // The codes the injector lists as bound to characters.
  std::vector<std::uint8_t> listed_as_bound() {
    const char name[] = "_TESSARY_INPUT_BOUND_KEYS";
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    std::vector<std::uint8_t> out;
    if (!a) return out;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, root, a->atom, XCB_ATOM_ANY, 0, 256), nullptr)) {
      auto* v = static_cast<const std::uint8_t*>(xcb_get_property_value(p));
      out.assign(v, v + xcb_get_property_value_length(p));
      free(p);
    }
    free(a);
    return out;
  }
};

// Waits, at most `limit`, until `done` holds; whether it did.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Characters no keymap of these tests has, each needing a spare code: `n` distinct ones from `from`.
std::u32string spare_chars(std::size_t n, char32_t from = 0x4E00) {
  std::u32string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(from + char32_t(i));
  return s;
}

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

// A key-up that comes late (a slow link, a busy host) must not let the server repeat the key:
// the console sends a held key's repeats itself. Held here past the server's repeat delay
// (660 ms), the key arrives once.
TEST_F(XTestInput, AKeyHeldPastTheRepeatDelayIsTypedOnce) {
  inject({E::Key{"KeyA", true}});
  std::this_thread::sleep_for(1500ms);
  inject({E::Key{"KeyA", false}});
  ASSERT_EQ(wait_for(Ev::KeyRelease, 1).size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(wait_for(Ev::KeyPress, 2, 0ms).size(), 1u);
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
  for (int i = 0; i < 6000 && got.size() < want.size(); ++i) {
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
  SessionInput session(1);
  session.forward({E::Text{utf8_of(want)}}, std::nullopt);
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

// The local user switches to a German layout while a console types (y and z swap places there):
// text comes out by the new layout, a character it lacks still arrives, and once the injector
// has given its spare code back the keymap is the user's, key for key.
TEST_F(XTestInput, ANewLayoutDuringASessionIsTypedWithAndSurvivesIt) {
  if (!testing::on_path("setxkbmap")) GTEST_SKIP() << "no setxkbmap";
  Client user;
  SessionInput session(1);
  session.forward({E::Text{"ab"}}, std::nullopt);  // the injector has read the first layout
  ASSERT_TRUE(eventually([&] { return logger->typed() == U"ab"; }));
  ASSERT_TRUE(testing::DisplayEnvironment::server()->run({"setxkbmap", "de"}));
  const Keymap german = user.keymap();
  ASSERT_TRUE(eventually([&] { return !wait_for(Ev::Mapping, 1, 0ms).empty(); }));  // the reader has it too
  logger->clear();
  session.forward({E::Text{"yz\u00e9"}}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return logger->typed().size() >= 3; }));
  EXPECT_EQ(utf8_of(logger->typed()), "yz\u00e9");
  // The spare code goes back after a quiet second; nothing else was written.
  EXPECT_TRUE(eventually([&] { return user.listed_as_bound().empty(); }));
  EXPECT_TRUE(user.keymap() == german) << "the user's layout was changed";
  testing::DisplayEnvironment::server()->run({"setxkbmap", "us"});
}

// Two consoles on one host: one pastes a text of three lists, the first one slow (its characters
// need spare codes); the other's pointer move, sent while that list is typed, comes before the
// paste's second list, and the paste still arrives whole and in order.
TEST_F(XTestInput, AnotherSessionsPointerWaitsForOneListOfAPasteAtMost) {
  std::u32string paste = spare_chars(512);  // several times what the spare codes carry at once
  paste.append(600, U'b');  // two more lists
  SessionInput typing(1), pointing(2);
  typing.forward({E::Text{utf8_of(paste)}}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return !logger->typed().empty(); }));
  pointing.forward({E::MouseMove{0.25f, 0.75f}}, proto::DisplayInfo{0, "", 0, 0, 1920, 1080, true});
  ASSERT_TRUE(eventually([&] { return logger->typed().size() >= paste.size(); }, 60s));
  EXPECT_TRUE(logger->typed() == paste) << "the paste arrived changed";
  std::size_t before_move = 0;
  bool moved = false;
  for (const auto& e : logger->events()) {
    if (e.kind == Ev::Motion) {
      moved = true;
      break;
    }
    before_move += e.kind == Ev::KeyPress && xkb_keysym_to_utf32(e.keysym) >= 0x20;  // characters, not Shift
  }
  ASSERT_TRUE(moved);
  EXPECT_LE(before_move, 512u) << "the move waited for more than the list being typed";
  EXPECT_GT(before_move, 0u);
}

// A monitor added to the right: the screen grows to 3840 × 1080 during a session, and moves into
// the new area land there, up to its far corner.
TEST_F(XTestInput, MovesReachTheAreaTheScreenGainedDuringASession) {
  auto* x = testing::DisplayEnvironment::server();
  if (!testing::on_path("xrandr")) GTEST_SKIP() << "no xrandr";
  SessionInput session(1);
  session.forward({E::MouseMove{1, 1}}, proto::DisplayInfo{0, "", 0, 0, 1920, 1080, true});
  ASSERT_EQ(wait_for(Ev::Motion, 1).size(), 1u);  // the injector has measured the screen
  ASSERT_TRUE(x->run({"xrandr", "--fb", "3840x1080"}));
  logger.reset();  // a reader whose window covers the new width
  auto wide = testutil::XLogger::start(x->display());
  ASSERT_TRUE(wide) << wide.error();
  logger = std::move(*wide);
  EXPECT_TRUE(eventually([] { return current_virtual_screen().width == 3840; })) << "the injector missed the change";
  session.forward({E::MouseMove{0.5f, 0.5f}, E::MouseMove{1, 1}}, proto::DisplayInfo{1, "", 1920, 0, 1920, 1080, false});
  auto m = wait_for(Ev::Motion, 2);
  x->run({"xrandr", "--fb", "1920x1080"});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NEAR(m[0].x, 2880, 1);
  EXPECT_NEAR(m[0].y, 540, 1);
  EXPECT_EQ(m[1].x, 3839);
  EXPECT_EQ(m[1].y, 1079);
}

// The user's keymap has no key without symbols (tools that map extra keys take them all): text of
// the keymap's characters is still typed, the characters it lacks are left out, and the keymap
// isn't touched.
TEST_F(XTestInput, WithoutSpareCodesTheKeymapsCharactersAreStillTyped) {
  Client user;
  // This program's injector gives back what an earlier test had it bind a quiet second later;
  // until then those codes have symbols, and the user's tool wouldn't take them.
  ASSERT_TRUE(eventually([&] { return user.listed_as_bound().empty(); }));
  const Keymap before = user.keymap();
  std::vector<int> spare;
  for (int code = before.min; code <= before.max(); ++code)
    if (before.empty_row(code)) spare.push_back(code);
  ASSERT_FALSE(spare.empty());
  user.set(spare, 0xFFD1 /* F20 */, before.per);
  const Keymap full = user.keymap();
  SessionInput session(1);
  session.forward({E::Text{"ab\u00e9c d\u0436!"}, E::Key{"KeyQ", true}, E::Key{"KeyQ", false}}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return !logger->typed().empty() && logger->typed().back() == U'q'; }));
  EXPECT_EQ(utf8_of(logger->typed()), "abc d!q");
  EXPECT_TRUE(user.keymap() == full) << "the keymap was written";
  user.set(spare, 0, before.per);
}

// The local user kicks a console while its long paste is typed, with a command after it: no key
// is made after the session's input has ended, and the button it held is released.
TEST_F(XTestInput, NothingIsTypedAfterASessionEnds) {
  SessionInput session(1);
  session.forward({E::MouseButton{proto::MouseButton::Left, true}, E::Text{utf8_of(spare_chars(3000))},
                   E::Text{"echo typed after the kick\n"}},
                  std::nullopt);
  ASSERT_TRUE(eventually([&] { return logger->typed().size() >= 5; }));
  session.end();
  // The server's time of the events is the monotonic clock in milliseconds.
  const auto ended = std::uint32_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  EXPECT_EQ(wait_for(Ev::ButtonRelease, 1, 10s).size(), 1u) << "the button stayed down";
  std::this_thread::sleep_for(2s);  // what a session still typing would type meanwhile
  std::size_t late = 0;
  for (const auto& e : logger->events())
    if (e.kind == Ev::KeyPress && std::int32_t(e.time - ended) > 0) ++late;
  EXPECT_EQ(late, 0u) << "keys typed after the session ended";
  EXPECT_EQ(logger->typed().find(U'e'), std::u32string::npos);
}

// An agent killed while it types leaves spare codes bound to its characters; the next one takes
// them back: it types plain text and characters that need a code, and when it stops normally the
// keymap is the one the user had before either of them started.
TEST_F(XTestInput, AnAgentKilledWhileTypingLeavesTheNextOneItsSpareCodes) {
  Client user;
  const Keymap original = user.keymap();
  const auto env = testing::current_environment();
  auto killed = testing::spawn({TESSARY_INPUT_AGENT, utf8_of(spare_chars(200))}, env);
  ASSERT_TRUE(killed);
  ASSERT_TRUE(eventually([&] { return logger->typed().size() >= 25; }, 30s));
  ASSERT_TRUE(killed.signal(SIGKILL));
  ASSERT_TRUE(killed.wait(10s));
  EXPECT_FALSE(user.keymap() == original) << "the killed agent left nothing bound";
  const std::u32string want = U"plain text \u00e9\u0436";
  auto next = testing::spawn({TESSARY_INPUT_AGENT, utf8_of(want)}, env);
  ASSERT_TRUE(next);
  EXPECT_TRUE(eventually([&] { return logger->typed().ends_with(want); }, 20s)) << "typed: " << utf8_of(logger->typed());
  ASSERT_TRUE(next.signal(SIGTERM));
  auto status = next.wait(10s);
  ASSERT_TRUE(status && status->success());
  EXPECT_TRUE(user.keymap() == original) << "the spare codes weren't given back";
  EXPECT_TRUE(user.listed_as_bound().empty());
}

// The repeat tests run agents on an X server of their own: the injector of this test program
// holds the shared one's repeat off. A client of the test reads the XTEST keyboard's repeat and
// the note an agent keeps of the user's setting, as any client of the display can.
class XTestRepeat : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Xvfb::start({.width = 640, .height = 480});
    if (!started) GTEST_SKIP() << started.error();
    x.emplace(std::move(*started));
    auto l = testutil::XLogger::start(x->display());
    ASSERT_TRUE(l) << l.error();
    logger = std::move(*l);
    c = xcb_connect(x->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    auto* use = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
    ASSERT_TRUE(use && use->supported);
    free(use);
    xtest_keyboard = find_xtest_keyboard(c);
    ASSERT_NE(xtest_keyboard, 0);
    env = testing::current_environment();
    std::erase_if(env, [](const std::string& v) { return v.starts_with("DISPLAY="); });
    env.push_back("DISPLAY=" + x->display());
  }
  void TearDown() override {
    if (c) xcb_disconnect(c);
  }

  bool repeat_on() {
    auto* r = xcb_xkb_get_controls_reply(c, xcb_xkb_get_controls(c, xtest_keyboard), nullptr);
    const bool on = r && (r->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS);
    free(r);
    return on;
  }
  // Whether the root window holds the agents' note that the user's repeat was on.
  bool note_present() {
    const char name[] = "_TESSARY_INPUT_REPEAT_WAS_ON";
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    if (!a) return false;
    bool present = false;
    if (a->atom) {
      xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      if (auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, root, a->atom, XCB_ATOM_ANY, 0, 1), nullptr)) {
        present = p->type != XCB_NONE;
        free(p);
      }
    }
    free(a);
    return present;
  }
  // Ends an agent the normal way.
  void stop(testing::Child& agent) {
    ASSERT_TRUE(agent.signal(SIGTERM));
    auto status = agent.wait(10s);
    ASSERT_TRUE(status && status->success());
  }

  std::optional<testing::Xvfb> x;
  std::unique_ptr<testutil::XLogger> logger;
  xcb_connection_t* c = nullptr;
  std::uint16_t xtest_keyboard = 0;
  std::vector<std::string> env;
};

// An agent killed while the XTEST keyboard's repeat is off (the injector's setting, not the
// user's) must not make the next one take "off" for the user's: every other XTEST client of the
// display (on-screen keyboards, scripted typing) would lose its repeat until the X server
// restarts. The next agent, ended normally, gives the repeat back.
TEST_F(XTestRepeat, AnAgentKilledWithTheRepeatOffLeavesItToTheNextToGiveBack) {
  ASSERT_TRUE(repeat_on()) << "the server's own setting";
  auto killed = testing::spawn({TESSARY_INPUT_AGENT, "a"}, env);
  ASSERT_TRUE(killed);
  ASSERT_TRUE(eventually([&] { return logger->typed() == U"a"; }, 30s));
  EXPECT_FALSE(repeat_on());
  ASSERT_TRUE(killed.signal(SIGKILL));
  ASSERT_TRUE(killed.wait(10s));
  EXPECT_FALSE(repeat_on()) << "nothing was left to give back";

  auto next = testing::spawn({TESSARY_INPUT_AGENT, "b"}, env);
  ASSERT_TRUE(next);
  ASSERT_TRUE(eventually([&] { return logger->typed() == U"ab"; }, 30s));
  EXPECT_FALSE(repeat_on());
  stop(next);
  EXPECT_TRUE(repeat_on()) << "the user's repeat wasn't given back";
  EXPECT_FALSE(note_present());
}

// The user starts with the repeat off, and while an agent runs a settings program turns it on
// (xset, the core keyboard control that reaches the XTEST keyboard too). The agent holds it off
// for its injected keys and, stopped normally, gives it back on and removes its note.
TEST_F(XTestRepeat, RepeatTurnedOnWhileAnAgentRunsIsGivenBackAtItsStop) {
  ASSERT_TRUE(x->run({"xset", "r", "off"}));
  ASSERT_FALSE(repeat_on()) << "xset doesn't reach the XTEST keyboard";
  auto agent = testing::spawn({TESSARY_INPUT_AGENT, "a"}, env);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(eventually([&] { return logger->typed() == U"a"; }, 30s));
  EXPECT_FALSE(note_present()) << "the user's own \"off\" is no agent's to give back";

  ASSERT_TRUE(x->run({"xset", "r", "on"}));
  EXPECT_TRUE(eventually([&] { return !repeat_on() && note_present(); }, 10s))
      << "the repeat wasn't held off again, with its note";
  stop(agent);
  EXPECT_TRUE(repeat_on()) << "the repeat turned on while the agent ran wasn't given back";
  EXPECT_FALSE(note_present()) << "the note outlived the agent that gave the repeat back";
}

// The user turns the repeat on and straight off again (`xset r on; xset r off`) while an agent
// runs, and the agent reads both changes at one look: the user's last word is "off", so the agent
// keeps no note of an "on" and leaves the repeat off at its stop, whether it was on or off when
// the agent started.
TEST_F(XTestRepeat, RepeatTurnedOnAndOffAgainAtOneLookStaysOffAtTheStop) {
  for (const char* at_start : {"off", "on"}) {
    SCOPED_TRACE(std::string("repeat ") + at_start + " at the agent's start");
    ASSERT_TRUE(x->run({"xset", "r", at_start}));
    const std::string typed = utf8_of(logger->typed());
    auto agent = testing::spawn({TESSARY_INPUT_AGENT, "a", "b"}, env);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(eventually([&] { return utf8_of(logger->typed()) == typed + "a"; }, 30s));
    // xset's two requests, sent in one write: the server makes both notifies before the agent's
    // next look, which is at the latest its next text.
    for (std::uint32_t mode : {XCB_AUTO_REPEAT_MODE_ON, XCB_AUTO_REPEAT_MODE_OFF})
      xcb_change_keyboard_control(c, XCB_KB_AUTO_REPEAT_MODE, &mode);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ASSERT_TRUE(agent.signal(SIGUSR1));
    ASSERT_TRUE(eventually([&] { return utf8_of(logger->typed()) == typed + "ab"; }, 30s));
    EXPECT_FALSE(note_present()) << "the agent took the passing \"on\" for the user's setting";
    stop(agent);
    EXPECT_FALSE(repeat_on()) << "the repeat the user left off was turned on at the agent's stop";
    EXPECT_FALSE(note_present());
  }
}

}  // namespace
}  // namespace tessary::app::input
