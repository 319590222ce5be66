// Input records and the session's input thread, without a display server: records are
// collected where they would be handed to `tessary-input`.

#include "app/host/input/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>

namespace tessary::app::input {
namespace {

using E = proto::InputEvent;
namespace kf = key_flags;
namespace mf = mouse_flags;

// The same bounds as the Recorder's default screen, so a fraction of 1 lands on pixel 1919 and
// scales to exactly 65535.
const proto::DisplayInfo kFullHd{0, "", 0, 0, 1920, 1080, true};

// Takes the place of an InjectorState's send and keeps each list apart, so that tests can check
// where lists are split as well as what they hold. The states it makes point back to it, so it
// must outlive them. The mutex is there because a session's thread may add lists while the test
// reads.
struct Recorder {
  std::mutex m;
  std::vector<std::vector<Record>> lists;
  std::unique_ptr<InjectorState> state(VirtualScreen vs = {0, 0, 1920, 1080}) {
    auto st = std::make_unique<InjectorState>();
    st->send = [this](std::vector<Record> r) {
      std::lock_guard lock(m);
      lists.push_back(std::move(r));
    };
    st->screen = [vs] { return vs; };
    return st;
  }
  std::vector<Record> all() {
    std::lock_guard lock(m);
    std::vector<Record> out;
    for (auto& l : lists) out.insert(out.end(), l.begin(), l.end());
    return out;
  }
};

// These helpers fill Record by position: type, dx, dy, mouse data, virtual key, scan code, flags.
// A change to that order must be made here too.
Record key(std::uint16_t scan, std::uint32_t flags) { return Record{Record::Type::Keyboard, 0, 0, 0, 0, scan, flags}; }
Record vkey(std::uint16_t vk, std::uint32_t flags) { return Record{Record::Type::Keyboard, 0, 0, 0, vk, 0, flags}; }
Record mouse(std::uint32_t flags, std::int32_t data = 0, std::int32_t dx = 0, std::int32_t dy = 0) {
  return Record{Record::Type::Mouse, dx, dy, std::uint32_t(data), 0, 0, flags};
}
constexpr std::uint32_t kAbs = mf::kMove | mf::kVirtualDesk | mf::kAbsolute;

// Each row feeds its events one by one to inject_input and compares the joined records, so a row
// says nothing about how they were split into lists.
TEST(InputRecords, EventsBecomeTheirRecords) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // One pixel wide, so any horizontal fraction gives pixel 100, and 100 * 65535 / 1919 rounds to
  // 3415.
  const proto::DisplayInfo thin{1, "", 100, 0, 1, 1080, false};
  struct Case {
    const char* what;
    std::vector<E> events;
    std::vector<Record> records;
    proto::DisplayInfo display = kFullHd;
  } cases[] = {
      {"top left", {E::MouseMove{0, 0}}, {mouse(kAbs, 0, 0, 0)}},
      {"bottom right", {E::MouseMove{1, 1}}, {mouse(kAbs, 0, 65535, 65535)}},
      {"out of range and not a number", {E::MouseMove{1.5f, -0.2f}, E::MouseMove{nan, inf}, E::MouseMove{-inf, nan}},
       {mouse(kAbs, 0, 65535, 0), mouse(kAbs, 0, 0, 65535), mouse(kAbs, 0, 0, 0)}},
      {"one pixel wide display", {E::MouseMove{0.7f, 0}}, {mouse(kAbs, 0, 3415, 0)}, thin},
      {"relative", {E::MouseDelta{-5, 7}}, {mouse(mf::kMove, 0, -5, 7)}},
      {"wheel up and down the Windows way", {E::Wheel{0, -120}, E::Wheel{30, 240}, E::Wheel{0, 0}},
       {mouse(mf::kWheel, -120), mouse(mf::kWheel, 240), mouse(mf::kHWheel, 30)}},
      {"buttons", {E::MouseButton{proto::MouseButton::Left, true}, E::MouseButton{proto::MouseButton::Back, true},
                   E::MouseButton{proto::MouseButton::Forward, false}, E::MouseButton{proto::MouseButton(9), true}},
       {mouse(mf::kLeftDown), mouse(mf::kXDown, mf::kXButton1), mouse(mf::kXUp, mf::kXButton2)}},
      {"a key down twice and up once", {E::Key{"KeyA", true}, E::Key{"KeyA", true}, E::Key{"KeyA", false}, E::Key{"KeyA", false}},
       {key(0x1E, kf::kScanCode), key(0x1E, kf::kScanCode), key(0x1E, kf::kScanCode | kf::kKeyUp)}},
      {"an up never pressed", {E::Key{"KeyB", false}}, {}},
      {"Enter, NumpadEnter, Pause", {E::Key{"Enter", true}, E::Key{"NumpadEnter", true}, E::Key{"Pause", true},
                                      E::Key{"Pause", false}},
       {key(0x1C, kf::kScanCode), key(0x1C, kf::kScanCode | kf::kExtended), vkey(kVkPause, 0), vkey(kVkPause, kf::kKeyUp)}},
      {"unknown codes", {E::Key{"keya", true}, E::Key{"Fn", true}, E::Key{"K", true}, E::Key{"ArrowLeftArrowRight", true}}, {}},
      {"text outside the basic plane", {E::Text{"\xC3\xA9\xF0\x9F\x98\x80"}},
       {key(0xE9, kf::kUnicode), key(0xE9, kf::kUnicode | kf::kKeyUp), key(0xD83D, kf::kUnicode),
        key(0xD83D, kf::kUnicode | kf::kKeyUp), key(0xDE00, kf::kUnicode), key(0xDE00, kf::kUnicode | kf::kKeyUp)}},
      {"a NUL character", {E::Text{std::string("a\0", 2)}}, {key('a', kf::kUnicode), key('a', kf::kUnicode | kf::kKeyUp)}},
      {"touch and system actions", {E::Touch{}, E::System{proto::SystemAction::Home},
                                    E::System{proto::SystemAction::SecureAttention}}, {}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto st = rec.state();
    for (const auto& e : c.events) inject_input(*st, e, c.display);
    EXPECT_EQ(rec.all(), c.records) << c.what;
  }
}

TEST(InputRecords, ReleaseAllLetsGoOfKeysThenButtonsInOneList) {
  Recorder rec;
  auto st = rec.state();
  for (E e : {E{E::Key{"ShiftLeft", true}}, E{E::Key{"ArrowUp", true}}, E{E::MouseButton{proto::MouseButton::Right, true}},
              E{E::MouseButton{proto::MouseButton::Back, true}}})
    inject_input(*st, e, kFullHd);
  // The four presses sent a list each; without clearing them the count below would be 5.
  rec.lists.clear();
  inject_input(*st, E::ReleaseAll{}, kFullHd);
  ASSERT_EQ(rec.lists.size(), 1u);
  auto& l = rec.lists[0];
  ASSERT_EQ(l.size(), 4u);
  // Which key comes first depends on the order of the held_keys map, so the test takes the two in
  // either order; it does fix that both come before the buttons.
  std::multiset<std::uint32_t> keys{l[0].flags, l[1].flags};
  EXPECT_EQ(keys, (std::multiset<std::uint32_t>{kf::kScanCode | kf::kKeyUp, kf::kScanCode | kf::kExtended | kf::kKeyUp}));
  std::vector<Record> buttons{l[2], l[3]};
  EXPECT_TRUE(std::ranges::count(buttons, mouse(mf::kRightUp)) == 1 && std::ranges::count(buttons, mouse(mf::kXUp, 1)) == 1);
  EXPECT_TRUE(st->held_keys.empty() && st->held_buttons.empty());
  // Nothing held: nothing sent.
  inject_input(*st, E::ReleaseAll{}, kFullHd);
  EXPECT_EQ(rec.lists.size(), 1u);
}

TEST(InputRecords, KeyTableCoversItsNamesOnce) {
  std::set<std::string_view> names;
  for (const auto& k : key_table()) {
    EXPECT_TRUE(names.insert(k.code).second) << k.code;
    // The lookup returns the first match, so comparing addresses also fails for a name listed
    // twice, and for one outside the length limits of find_key.
    EXPECT_EQ(find_key(k.code), &k);
    EXPECT_GT(k.evdev, 0);
  }
  EXPECT_EQ(find_key("Pause")->evdev + 8, 127);
  EXPECT_EQ(find_key("KeyA")->evdev + 8, 38);
}

// The loop run on the test's thread over a channel the test filled and closed.
struct Loop {
  rt::Channel<InputMessage> channel{rt::kUnbounded};
  InputShared shared;
  Recorder rec;
  std::unique_ptr<InjectorState> st = rec.state();
  // Does the forwarder's bookkeeping by hand: the bytes go on the backlog before the batch is
  // queued, with the same size stored in the batch for the loop to take off again.
  void batch(std::vector<E> events) {
    auto size = input_bytes(events);
    shared.backlog += size;
    channel.try_send(InputBatch{std::move(events), kFullHd, size});
  }
  // Closing first lets the loop finish what is queued and then return; on an open channel it would
  // wait for more and the test would hang.
  void run() {
    channel.close();
    input_loop(channel, shared, *st);
  }
};

// A character here is one key-down and one key-up record; this holds only up to U+FFFF, as a
// surrogate pair makes four records.
std::size_t chars_in(const std::vector<Record>& list) { return list.size() / 2; }

TEST(InputThread, LongTextIsTypedInPiecesOf512) {
  Loop l;
  std::string text;
  for (int i = 0; i < 1200; ++i) text += (i % 2) ? "a" : "\xC3\xA9";  // mixed one- and two-byte characters
  l.batch({E::Text{text}});
  l.run();
  // 1200 characters split as 512 + 512 + 176. The text is 1800 bytes, so a cut counted in bytes
  // would give other lists.
  ASSERT_EQ(l.rec.lists.size(), 3u);
  EXPECT_EQ(chars_in(l.rec.lists[0]), 512u);
  EXPECT_EQ(chars_in(l.rec.lists[1]), 512u);
  EXPECT_EQ(chars_in(l.rec.lists[2]), 176u);
  EXPECT_EQ(l.shared.backlog, 0u);
}

TEST(InputThread, TheStopFlagCutsABatchShortAndEverythingHeldIsReleased) {
  Loop l;
  int sent = 0;
  l.st->send = [&](std::vector<Record> r) {
    l.rec.lists.push_back(std::move(r));
    // Set from inside the second send, on the loop's own thread, so the cut falls at the same
    // place on every run: after KeyA and the left button, before KeyB.
    if (++sent == 2) l.shared.stop->store(true);  // the session ends while the batch is injected
  };
  l.batch({E::Key{"KeyA", true}, E::MouseButton{proto::MouseButton::Left, true}, E::Key{"KeyB", true}, E::Text{"x"}});
  l.batch({E::Key{"KeyC", true}});
  l.run();
  ASSERT_EQ(l.rec.lists.size(), 3u);
  // Just what was really pressed is let go of: KeyB and the text were never sent, so they have no
  // release here.
  EXPECT_EQ(l.rec.lists[2], (std::vector<Record>{key(0x1E, kf::kScanCode | kf::kKeyUp), mouse(mf::kLeftUp)}));
  // The first batch's bytes are taken off though it was cut short; the second was never taken up,
  // so its 32 + 4 = 36 bytes stay.
  EXPECT_EQ(l.shared.backlog, input_bytes({E::Key{"KeyC", true}})) << "the cut batch is still accounted";
}

TEST(InputThread, InputEndingReleasesWhatTheControllerHeld) {
  Loop l;
  l.batch({E::Key{"ControlLeft", true}, E::Key{"KeyV", true}, E::Key{"KeyV", false}});
  l.run();
  ASSERT_FALSE(l.rec.lists.empty());
  // KeyV was already up, so the last list holds just ControlLeft. No release marker was queued:
  // closing the channel is enough.
  EXPECT_EQ(l.rec.lists.back(), (std::vector<Record>{key(0x1D, kf::kScanCode | kf::kKeyUp)}));
}

TEST(InputForwarder, TheBacklogIsBoundedAt4MiB) {
  // The thread's first send blocks until the test lets it go, so the backlog stays put.
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m, and never set back, so after the first wait each later send passes straight
  // through.
  bool go = false;
  Recorder rec;
  auto st = rec.state();
  auto inner = st->send;
  st->send = [&, inner](std::vector<Record> r) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
    lock.unlock();
    inner(std::move(r));
  };
  // Built after the mutex, the condition variable and the Recorder, which its thread uses, so it
  // is destroyed before them.
  SessionInput in(7, std::move(st));
  // An unknown key code of any length costs its bytes and injects nothing.
  auto filler = [](std::size_t bytes) { return std::vector<E>{E::Key{std::string(bytes - 32, 'x'), true}}; };

  in.forward({E::Key{"KeyA", true}}, std::nullopt);                              // 36 bytes, blocks the thread
  in.forward(filler(kMaxBacklog - 36 - 36), std::nullopt);                       // up to 4 MiB - 36
  in.forward({E::Key{"KeyA", false}}, std::nullopt);                             // exactly 4 MiB: accepted
  // 36 + (4 MiB - 72) + 36: the limit itself still fits.
  EXPECT_EQ(in.shared().backlog, kMaxBacklog);
  EXPECT_FALSE(in.dropping());
  in.forward({E::MouseDelta{1, 1}}, std::nullopt);                               // one batch more: dropping
  EXPECT_TRUE(in.dropping());
  in.forward({E::MouseDelta{1, 1}}, std::nullopt);                               // dropped quietly
  EXPECT_EQ(in.shared().backlog, kMaxBacklog);
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 60000 && in.shared().backlog != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return in.shared().backlog == 0;
  }());
  in.forward({E::MouseDelta{2, 2}}, std::nullopt);  // fits again: accepted
  EXPECT_FALSE(in.dropping());
  for (int i = 0; i < 60000 && std::ranges::count(rec.all(), mouse(mf::kMove, 0, 2, 2)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  in.end();
  auto all = rec.all();
  // The key-down, the key-up, the release marker (nothing held by then), the move.
  EXPECT_EQ(std::ranges::count(all, mouse(mf::kMove, 0, 1, 1)), 0);
  EXPECT_EQ(std::ranges::count(all, mouse(mf::kMove, 0, 2, 2)), 1);
  // One key-up alone shows that the release marker found KeyA no longer held; a second would mean
  // it was released twice.
  EXPECT_EQ(std::ranges::count(all, key(0x1E, kf::kScanCode | kf::kKeyUp)), 1);
}

// `tessary-input` with an injector that holds each list until the test lets it go: the backlog
// counts a batch until its list has been injected, and a session's list still queued when its
// input ends never reaches the injector.
TEST(InputForwarder, TheBacklogCountsUntilInjectionAndAnEndedSessionsListIsDropped) {
  struct Gate : Injector {
    std::mutex m;
    std::condition_variable cv;
    int open = 0;  // lists let through
    std::vector<std::vector<Record>> got;
    void inject(std::span<const Record> records, const std::atomic<bool>*) override {
      std::unique_lock lock(m);
      got.emplace_back(records.begin(), records.end());
      cv.notify_all();
      // The nth list is let go once open reaches n; with open at 0 the first list already waits
      // here, and everything queued behind it.
      cv.wait(lock, [&] { return open >= int(got.size()); });
    }
    VirtualScreen virtual_screen() override { return {0, 0, 1920, 1080}; }
    std::size_t count() {
      std::lock_guard lock(m);
      return got.size();
    }
    void let_through(int n) {
      std::lock_guard lock(m);
      open = n;
      cv.notify_all();
    }
  };
  auto* gate = new Gate;  // `tessary-input` keeps it for the rest of the process
  // Must be set before a session sends, as the first list starts the thread. Every call would hand
  // out an owner of the same Gate, so the factory can be used once.
  set_injector_factory([gate] { return std::unique_ptr<Injector>(gate); });
  auto until = [](auto done) {
    for (int i = 0; i < 60000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  SessionInput typing(1), other(2);
  const std::vector<E> text{E::Text{"long text"}};
  typing.forward(text, std::nullopt);
  ASSERT_TRUE(until([&] { return gate->count() == 1; }));
  EXPECT_EQ(typing.shared().backlog, input_bytes(text)) << "counted off before it was injected";
  other.forward({E::MouseDelta{5, 5}}, std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its list is queued behind the text
  other.end();
  // More than the two lists expected, so nothing blocks from here on.
  gate->let_through(5);
  ASSERT_TRUE(until([&] { return typing.shared().backlog == 0; }));
  // Serves as a marker: had the other session's move survived, it would have come before this one
  // and be got[1].
  typing.forward({E::MouseDelta{1, 1}}, std::nullopt);
  ASSERT_TRUE(until([&] { return gate->count() == 2; }));
  std::lock_guard lock(gate->m);
  EXPECT_EQ(gate->got[1], (std::vector<Record>{mouse(mf::kMove, 0, 1, 1)})) << "the ended session's move was injected";
}

}  // namespace
}  // namespace tessary::app::input
