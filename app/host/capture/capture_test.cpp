/*
 * Drives the capture thread with a scripted back end and checks what subscribers see, along with
 * the merging rules of ChangedRows. A test pushes steps, waits until a generation counter passes
 * its mark, then reads the published state. Since the capture threads are detached, tests that
 * subscribe finish by dropping their handles and calling wait_idle(), so that no thread is left
 * using the script or the test's locals.
 */
#include "app/host/capture/capture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <sstream>

#include "app/host/capture/test_backend.h"
#include "base/log.h"

namespace tessary::app::host {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptStep;

// A single opaque grey pixel of level v; two calls with the same v compare equal, which the repeat
// check relies on.
proto::CursorShape arrow(std::uint8_t v) {
  proto::CursorShape s;
  s.width = 1;
  s.height = 1;
  s.rgba = {v, v, v, 255};
  return s;
}

TEST(Capture, SessionsOnOneScreenShareOneThreadAtTheFastestRate) {
  auto script = std::make_shared<Script>();
  auto registry = testing::scripted_registry(script);
  {
    auto slow = registry->subscribe(0, 15);
    auto fast = registry->subscribe(0, 60);
    EXPECT_EQ(&slow->shared(), &fast->shared());
    EXPECT_EQ(registry->running_threads(), 1);
    EXPECT_EQ(capture_fps(slow->shared()), 60);
    // Dropping the handle erases its 60 from the rate map and leaves 15; the capture itself goes
    // on for the other subscriber.
    fast.reset();
    EXPECT_EQ(capture_fps(slow->shared()), 15);
    set_capture_fps(*slow, 5);
    EXPECT_EQ(capture_fps(slow->shared()), 5);
    auto other = registry->subscribe(1, 30);
    EXPECT_NE(&other->shared(), &slow->shared());
    EXPECT_EQ(registry->running_threads(), 2);
  }
  // The inner scope has dropped all handles by now, so both threads must end.
  ASSERT_TRUE(registry->wait_idle(5s));
  // A later subscription starts a fresh capture; nobody asking gives the default rate.
  auto again = registry->subscribe(0, 20);
  // The stopped flag is never cleared, so a new subscription has to get a new shared state.
  EXPECT_FALSE(again->shared().stopped.load());
  CaptureShared bare(0);
  EXPECT_EQ(capture_fps(bare), 30);
  again.reset();
  ASSERT_TRUE(registry->wait_idle(5s));
}

TEST(Capture, PublishesImagesAndPointerNewsButNotRepeats) {
  auto script = std::make_shared<Script>();
  auto registry = testing::scripted_registry(script);
  auto h = registry->subscribe(0, 60);
  CaptureShared& s = h->shared();

  script->push({.image = 7, .cursor_state = 1, .shape = arrow(1)});
  auto news = wait_capture_news(s, 0, 0, 2s);
  EXPECT_EQ(news.frame_generation, 1u);
  // The pointer's state and its shape both changed in this pass, yet they count as one change.
  EXPECT_EQ(news.cursor_changes, 1u);
  auto latest = latest_frame(s, 0);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->second, 1u);
  EXPECT_EQ(latest->first->width, 64u);
  EXPECT_EQ(latest->first->pixels()[100], 7);
  EXPECT_FALSE(latest_frame(s, 1));

  // The same shape and state again: no cursor news. A state change alone: news, no image.
  script->push({.cursor_state = 1, .shape = arrow(1)});
  script->push({.cursor_state = 0});
  // The repeated step raises neither counter, so only the change to state 0 can end this wait.
  news = wait_capture_news(s, 1, 1, 2s);
  EXPECT_EQ(news.frame_generation, 1u);
  EXPECT_EQ(news.cursor_changes, 2u);
  auto cur = capture_cursor(s);
  EXPECT_EQ(cur.state, 0);
  // An equal shape doesn't replace the stored one, so its generation stays at 1.
  EXPECT_EQ(cur.shape_generation, 1u);
  ASSERT_TRUE(cur.shape);
  EXPECT_EQ(*cur.shape, arrow(1));

  // Nothing scripted: nothing published within the limit.
  auto word = s.wake_word.load();
  news = wait_capture_news(s, 1, 2, 50ms);
  EXPECT_EQ(news.frame_generation, 1u);
  // The word rises even for repeated pointer news, so an unchanged word shows that no pass brought
  // anything.
  EXPECT_EQ(s.wake_word.load(), word);

  // An interruption reopens; the next image is published as usual.
  script->push({.error = "gone"});
  script->push({.image = 9});
  news = wait_capture_news(s, 1, 2, 2s);
  // Generations go on counting across a reopening, so marks that subscribers hold stay valid.
  EXPECT_EQ(news.frame_generation, 2u);
  EXPECT_EQ(script->opens, 2);
  h.reset();
  ASSERT_TRUE(registry->wait_idle(5s));
}

// Rows as bands, for comparing: {-1, -1} alone stands for every row.
std::vector<std::pair<int, int>> bands_of(const ChangedRows& r) {
  if (r.everything()) return {{-1, -1}};
  std::vector<std::pair<int, int>> out;
  for (auto [b, e] : r.bands()) out.emplace_back(static_cast<int>(b), static_cast<int>(e));
  return out;
}

TEST(ChangedRows, BandsMergeSortAndStayFew) {
  using Bands = std::vector<std::pair<int, int>>;
  struct Case {
    const char* what;
    Bands add;
    Bands want;
  } cases[] = {
      {"apart, sorted", {{50, 60}, {10, 20}}, {{10, 20}, {50, 60}}},
      {"touching joins", {{10, 20}, {20, 30}}, {{10, 30}}},
      {"one bridging three", {{10, 20}, {30, 40}, {50, 60}, {15, 55}}, {{10, 60}}},
      {"inside another", {{10, 60}, {20, 30}}, {{10, 60}}},
      {"empty ignored", {{10, 10}, {30, 20}}, {}},
  };
  for (const auto& c : cases) {
    ChangedRows r = ChangedRows::none();
    // Bands are half-open and are added in the listed order. In the bridging case 15 to 55 meets
    // all three earlier bands, and the result runs from the lowest start, 10, to the highest end,
    // 60.
    for (auto [b, e] : c.add) r.add(static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e));
    EXPECT_EQ(bands_of(r), c.want) << c.what;
  }
  // One band too many: the two with the smallest gap become one.
  ChangedRows many = ChangedRows::none();
  for (std::uint32_t i = 0; i < ChangedRows::kMaxBands; ++i) many.add(i * 100, i * 100 + 10);
  // The existing bands lie 90 rows apart, but this one starts only 5 rows after 1510. That gap is
  // closed, so rows 1510 to 1514 now count as changed although nobody added them.
  many.add(1515, 1520);
  EXPECT_EQ(many.bands().size(), ChangedRows::kMaxBands);
  EXPECT_EQ(bands_of(many).back(), (std::pair<int, int>{1500, 1520}));
  // Fifteen bands of 10 rows and the merged one of 20 make 170.
  EXPECT_EQ(many.count(1650), 15u * 10 + 20);
  // The third band, 200 to 210, is cut at row 205 and the later ones are dropped.
  EXPECT_EQ(bands_of(many.clipped(205)), (Bands{{0, 10}, {100, 110}, {200, 205}}));
  // Every row absorbs anything added to it, and spreads to what it is added to.
  ChangedRows all = ChangedRows::all();
  all.add(1, 2);
  EXPECT_TRUE(all.everything());
  ChangedRows some = ChangedRows::none();
  some.add(1, 2);
  some.add(ChangedRows::all());
  EXPECT_TRUE(some.everything());
  // With every row marked, the count is simply the height passed in.
  EXPECT_EQ(some.count(77), 77u);
  EXPECT_TRUE(ChangedRows::none().nothing());
}

TEST(Capture, ChangedRowsSinceAnEarlierPictureAddUpAndRunOutIntoEveryRow) {
  auto script = std::make_shared<Script>();
  auto registry = testing::scripted_registry(script);
  auto h = registry->subscribe(0, 60);
  CaptureShared& s = h->shared();
  auto rows = [](std::uint32_t b, std::uint32_t e) {
    ChangedRows r = ChangedRows::none();
    r.add(b, e);
    return r;
  };
  script->push({.image = 1});  // the first picture of an opening: every row
  script->push({.image = 2, .changed = rows(4, 8)});
  script->push({.image = 3, .changed = rows(20, 24)});
  ASSERT_EQ(wait_capture_news(s, 2, 0, 2s).frame_generation, 3u);
  using Bands = std::vector<std::pair<int, int>>;
  EXPECT_EQ(bands_of(capture_changes(s, 0, 3)), (Bands{{-1, -1}}));
  // The starting picture's own entry is left out: going from 1 to 3 adds up the entries of
  // generations 2 and 3.
  EXPECT_EQ(bands_of(capture_changes(s, 1, 3)), (Bands{{4, 8}, {20, 24}}));
  EXPECT_EQ(bands_of(capture_changes(s, 2, 3)), (Bands{{20, 24}}));
  // Nothing changes between a picture and itself, so the result is empty, not every row.
  EXPECT_EQ(bands_of(capture_changes(s, 3, 3)), Bands{});

  // Once the history has moved past a picture, its changes are no longer known.
  for (int i = 0; i < 40; ++i) script->push({.image = 4, .changed = rows(0, 1)});
  // The 3 earlier pictures and these 40 make 43. With 32 entries kept, the history now starts at
  // generation 12.
  ASSERT_EQ(wait_capture_news(s, 42, 0, 5s).frame_generation, 43u);
  // This needs entry 3, which has been dropped.
  EXPECT_EQ(bands_of(capture_changes(s, 2, 43)), (Bands{{-1, -1}}));
  // Entries 41 to 43 all name row 0, so they merge into one band.
  EXPECT_EQ(bands_of(capture_changes(s, 40, 43)), (Bands{{0, 1}}));
  h.reset();
  ASSERT_TRUE(registry->wait_idle(5s));
}

TEST(Capture, FramesHeldBySubscribersAreNotReused) {
  auto script = std::make_shared<Script>();
  auto registry = testing::scripted_registry(script);
  auto h = registry->subscribe(0, 60);
  std::vector<std::shared_ptr<CapturedFrame>> held;
  // Eight pictures exceed the pool's six places, so the test also covers frames that never join
  // the pool.
  for (std::uint8_t i = 1; i <= 8; ++i) {
    script->push({.image = i});
    // The highest possible pointer mark means that only a new picture can end the wait early.
    wait_capture_news(h->shared(), i - 1, ~0ull, 2s);
    auto f = latest_frame(h->shared(), i - 1);
    ASSERT_TRUE(f);
    // Keeping the reference holds the frame's use count above one, so the thread has to take
    // another frame for the next picture.
    held.push_back(f->first);
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i]->pixels()[0], i + 1) << "frame " << i << " was overwritten";
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(held[i], held[j]);
  }
  h.reset();
  ASSERT_TRUE(registry->wait_idle(5s));
}

TEST(Capture, OpeningFailuresWarnSparselyAndReportFromTheFourth) {
  std::ostringstream logs;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logs);
  log::install(*log::Filter::parse("warn"), sink, {.timestamp = false});

  auto script = std::make_shared<Script>();
  std::atomic<CaptureShared*> shared{nullptr};
  // Indexed by the opening's number, counted from 1; entry n shows the failure text left by the n
  // - 1 openings before it.
  std::vector<std::optional<std::string>> seen(42);  // the failure text at each opening
  std::mutex release_mutex;
  std::condition_variable release_cv;
  bool released = false;
  script->on_open = [&](int n) -> Status {
    CaptureShared* s = nullptr;
    // The thread starts inside subscribe() and may get here before the test has stored the
    // pointer, so the callback waits for it.
    for (int i = 0; i < 60000 && !(s = shared.load()); ++i) std::this_thread::sleep_for(1ms);
    if (s && n < 42) seen[n] = capture_failure(*s);
    // Opening 41 is held here, so exactly 40 failures have been handled when the log is read. The
    // limit of 5 s lets the thread go on even if the test gives up early.
    if (n == 41) {
      std::unique_lock lock(release_mutex);
      release_cv.wait_for(lock, 5s, [&] { return released; });
    }
    return fail("display 3 doesn't exist");
  };
  auto registry = testing::scripted_registry(script, {.open_retry = 1ms});
  auto h = registry->subscribe(3, 30);
  shared = &h->shared();
  ASSERT_TRUE(script->wait([&] { return script->opens >= 41; }));

  EXPECT_FALSE(seen[4]) << "three failures are not reported yet";
  // Opening 5 comes after four failures, the first count that is reported to subscribers.
  ASSERT_TRUE(seen[5]);
  EXPECT_EQ(*seen[5], "display 3 doesn't exist");
  log::flush();
  std::string text = logs.str();
  std::size_t warns = 0;
  for (std::size_t at = text.find("can't open capture"); at != std::string::npos;
       at = text.find("can't open capture", at + 1)) {
    ++warns;
  }
  EXPECT_EQ(warns, 3u) << text;  // failures 1, 20 and 40

  // Unsubscribing before the release sets stopped while the opening is still blocked, so the
  // thread ends after this failure and doesn't try again.
  h.reset();
  {
    std::lock_guard lock(release_mutex);
    released = true;
  }
  release_cv.notify_all();
  ASSERT_TRUE(registry->wait_idle(5s));
}

TEST(Capture, FrameIntervalPerRate) {
  // A rate of 0 is treated as 1, which also avoids a division by zero.
  EXPECT_EQ(frame_interval(0), 1s);
  EXPECT_EQ(frame_interval(1), 1s);
  // One second divided by 30 is 33,333,333.3 ns; the fraction is cut off.
  EXPECT_EQ(frame_interval(30), 33'333'333ns);
}

}  // namespace
}  // namespace tessary::app::host
