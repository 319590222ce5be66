/*
 * Checks a watched value from coroutines and from plain threads. The waits name a version already
 * seen, so a change that lands before the wait begins still ends it.
 */
#include "base/rt/watch.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/test_util.h"

namespace tessary::rt {
namespace {

using namespace std::chrono_literals;
using testing::run_on;

TEST(Watch, ReaderThatMissedChangesSeesOnlyTheLatest) {
  Runtime rt({.workers = 2});
  Watch<std::string> w("idle");
  auto seen = w.snapshot();
  EXPECT_EQ(seen.version, 0u);
  w.set("connecting");
  w.set("connected");
  auto now = run_on(rt, w.changed(seen.version));
  EXPECT_EQ(now.value, "connected");
  EXPECT_EQ(now.version, 2u);
  // modify() is one change: one version step, its own result returned.
  std::size_t len = w.modify([](std::string& s) {
    s += "!";
    return s.size();
  });
  // "connected" has 9 characters, and the "!" appended in place makes the returned size 10.
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(w.get(), "connected!");
  EXPECT_EQ(w.version(), 3u);
}

TEST(Watch, ChangedWakesACoroutineWaiter) {
  Runtime rt({.workers = 2});
  Watch<int> w(0);
  auto waiting = asio::co_spawn(asio::make_strand(rt.executor()), w.changed(w.version()), asio::use_future);
  // The version is still 0 here, so a ready future would mean a wake-up without a change.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  std::thread([&] { w.modify([](int& v) { v = 42; }); }).join();
  ASSERT_EQ(waiting.wait_for(testing::kHangGuard), std::future_status::ready);
  auto s = waiting.get();
  EXPECT_EQ(s.value, 42);
  EXPECT_EQ(s.version, 1u);
}

TEST(Watch, PlainThreadWakesOnSetAndTimesOutWithout) {
  Watch<int> w(1);
  EXPECT_EQ(w.wait_changed(w.version(), 20ms), std::nullopt);

  std::optional<Watch<int>::Snapshot> got;
  // Waiting on 0 rather than on w.version() keeps the result the same if set(7) runs first:
  // version 1 already differs, so the wait returns at once.
  std::thread waiter([&] { got = w.wait_changed(0, testing::kHangGuard); });
  w.set(7);
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, 7);
  EXPECT_EQ(got->version, 1u);
}

}  // namespace
}  // namespace tessary::rt
