#include "base/rt/select.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/rt/channel.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "base/rt/semaphore.h"
#include "base/rt/tasks.h"
#include "base/rt/test_util.h"
#include "base/rt/watch.h"

namespace tessary::rt {
namespace {

using namespace std::chrono_literals;
using testing::run_on;

TEST(Select, EveryReadySourceGetsServedFirstSometimes) {
  Runtime rt({.workers = 2});
  Channel<int> a(kUnbounded), b(kUnbounded), c(kUnbounded);
  for (int i = 0; i < 200; ++i) {
    a.try_send(i);
    b.try_send(i);
    c.try_send(i);
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  std::set<std::size_t> firsts = run_on(rt, [&]() -> asio::awaitable<std::set<std::size_t>> {
    std::set<std::size_t> seen;
    for (int round = 0; round < 60; ++round) {
      Select sel;  // a fresh select per round: every source ready at its first pass
      sel.add<std::optional<int>>([&] { return a.recv(); });
      sel.add<std::optional<int>>([&] { return b.recv(); });
      sel.add<std::optional<int>>([&] { return c.recv(); });
      std::size_t i = co_await sel.next();
      seen.insert(i);
    }
    co_return seen;
  }());
  EXPECT_EQ(firsts.size(), 3u);
}

TEST(Select, GroupKeepsItsOrderAndCancelledSourcesLoseNothing) {
  Runtime rt({.workers = 2});
  Channel<int> control(kUnbounded), bulk(kUnbounded), other(kUnbounded);
  for (int i = 0; i < 50; ++i) {
    control.try_send(i);
    bulk.try_send(1000 + i);
    other.try_send(2000 + i);
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto got = run_on(rt, [&]() -> asio::awaitable<std::vector<int>> {
    Select sel;
    auto ctl = sel.add_receiver(control, 1);
    auto blk = sel.add_receiver(bulk, 1);
    auto oth = sel.add_receiver(other);
    std::vector<int> out;
    bool bulk_before_control_empty = false;
    while (out.size() < 150) {
      std::size_t i = co_await sel.next();
      auto v = sel.take<std::optional<int>>(i);
      if (i == blk && control.size() > 0) bulk_before_control_empty = true;
      (void)ctl;
      (void)oth;
      out.push_back(*v);
    }
    // Inside the group the control channel goes first whenever it has something.
    EXPECT_FALSE(bulk_before_control_empty);
    co_return out;
  }());
  // Every item arrives once, in order per source.
  std::vector<int> per[3];
  for (int v : got) per[v / 1000].push_back(v % 1000);
  for (auto& p : per) {
    ASSERT_EQ(p.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(p[i], i);
  }
}

TEST(Select, WaitsForTheFirstSourceAndKeepsAnInactiveSourcesResult) {
  Runtime rt({.workers = 2});
  auto [late_tx, late_rx] = std::pair{std::make_shared<Channel<int>>(4), 0};
  (void)late_rx;
  Channel<int> quiet(4);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto got = run_on(rt, [&]() -> asio::awaitable<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    Select sel;
    auto q = sel.add<std::optional<int>>([&] { return quiet.recv(); });
    auto l = sel.add<std::optional<int>>([&] { return late_tx->recv(); });
    asio::steady_timer t(ex, 20ms);
    t.async_wait([ch = late_tx](auto) { ch->try_send(7); });
    std::vector<std::size_t> order;
    order.push_back(co_await sel.next());
    EXPECT_EQ(sel.take<std::optional<int>>(l), 7);
    // An item for an inactive source waits for it.
    quiet.try_send(1);
    sel.set_active(q, false);
    late_tx->try_send(8);
    order.push_back(co_await sel.next());
    (void)sel.take<std::optional<int>>(l);
    sel.set_active(q, true);
    order.push_back(co_await sel.next());
    EXPECT_EQ(sel.take<std::optional<int>>(q), 1);
    co_return order;
  }());
  EXPECT_EQ(got, (std::vector<std::size_t>{1, 1, 0}));
}


// The sources that lose pass after pass (a watch, a one-shot, a far deadline, a quiet channel)
// still deliver once their turn comes, and the select and everything it watched can go away
// afterwards without anything left waiting (the run would not end otherwise).
TEST(Select, SourcesWithoutWaitsLoseManyPassesAndStillDeliver) {
  Runtime rt({.workers = 2});
  Channel<int> busy(kUnbounded), quiet(4);
  Watch<int> watch(0);
  OneShot<int> once;
  constexpr int kPasses = 3000;
  for (int i = 0; i < kPasses; ++i) busy.try_send(i);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto got = run_on(rt, [&]() -> asio::awaitable<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    Select sel;
    std::uint64_t seen = 0;
    auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    const auto b = sel.add_receiver(busy);
    const auto q = sel.add_receiver(quiet);
    const auto w = sel.add_changes(watch, seen);
    const auto o = sel.add_receiver(once.receiver);
    const auto d = sel.add_deadline([&] { return far; });
    for (int i = 0; i < kPasses; ++i) {
      std::size_t k = co_await sel.next();
      EXPECT_EQ(k, b);
      EXPECT_EQ(sel.take<std::optional<int>>(b), i);
    }
    std::vector<std::size_t> later;
    asio::steady_timer t(ex, 5ms);
    t.async_wait([&](auto) { quiet.try_send(1); });
    later.push_back(co_await sel.next());
    EXPECT_EQ(sel.take<std::optional<int>>(q), 1);
    watch.set(5);
    later.push_back(co_await sel.next());
    auto snap = sel.take<Watch<int>::Snapshot>(w);
    EXPECT_EQ(snap.value, 5);
    seen = snap.version;
    once.sender.send(9);
    later.push_back(co_await sel.next());
    EXPECT_EQ(sel.take<std::optional<int>>(o), 9);
    sel.set_active(o, false);  // a used one-shot stays ready (closed)
    far = std::chrono::steady_clock::now() + 10ms;  // a new time arms the timer again
    later.push_back(co_await sel.next());
    EXPECT_TRUE(sel.take<bool>(d));
    EXPECT_GE(std::chrono::steady_clock::now(), far);
    co_return later;
  }());
  EXPECT_EQ(got, (std::vector<std::size_t>{1, 2, 3, 4}));
}

// A select nested in another's source through poll and join, beside a source that can only be
// waited on: whichever wins, the other side ends and nothing is lost.
TEST(Select, NestedSelectAndWaitsTakeTurns) {
  Runtime rt({.workers = 2});
  Channel<int> inner_ch(kUnbounded), waited(kUnbounded);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto got = run_on(rt, [&]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    Select inner;
    const auto ic = inner.add_receiver(inner_ch);
    auto tick_at = std::chrono::steady_clock::now() + 20ms;
    const auto it = inner.add_deadline([&] { return tick_at; });
    Select outer;
    const auto n = outer.add_ready<int>(
        [&]() -> std::optional<int> {
          auto i = inner.poll();
          if (!i) return std::nullopt;
          if (*i == it) {
            inner.take<bool>(*i);
            tick_at += std::chrono::hours(1);
            return -1;
          }
          return *inner.take<std::optional<int>>(ic);
        },
        [&](const detail::WakeRef& w) { EXPECT_TRUE(inner.join(w)); });
    const auto wt = outer.add<std::optional<int>>([&] { return waited.recv(); });
    std::vector<int> out;
    asio::steady_timer t(ex, 5ms);
    t.async_wait([&](auto) {
      inner_ch.try_send(1);
      waited.try_send(100);
    });
    while (out.size() < 4) {
      std::size_t k = co_await outer.next();
      if (k == n) {
        out.push_back(outer.take<int>(n));
      } else {
        out.push_back(*outer.take<std::optional<int>>(wt));
      }
      if (out.size() == 2) inner_ch.try_send(2);
    }
    co_return out;
  }());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{-1, 1, 2, 100}));
}

// The caller's own cancellation still ends next() with operation_aborted, whether its sources
// are waits or joined (a deadline beside a channel).
TEST(Select, CancellingTheWaiterEndsItWithoutTakingItems) {
  for (bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "joined sources" : "waited source");
    Runtime rt({.workers = 2});
    Channel<int> ch(4);
    TaskSet tasks(rt.executor());
    std::atomic<bool> aborted{false};
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the closure until the task ends
    tasks.spawn([&, joined]() -> asio::awaitable<void> {
      Select sel;
      if (joined) {
        sel.add_receiver(ch);
        sel.add_deadline([] { return std::chrono::steady_clock::now() + std::chrono::hours(1); });
      } else {
        sel.add<std::optional<int>>([&] { return ch.recv(); });
      }
      try {
        co_await sel.next();
      } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
      }
    });
    std::this_thread::sleep_for(20ms);
    tasks.abort_all();
    ASSERT_TRUE(testing::eventually([&] { return aborted.load(); }));
    ch.try_send(3);
    EXPECT_EQ(ch.try_recv(), 3);
  }
}

// Producers on plain threads send while the select passes: an item that lands between a
// pass's look and its wait (joined sources, or a source given as a wait) must still wake it.
// A lost wake-up shows as the guard's deadline winning: ten seconds without an item, however
// slowly a busy machine lets the items come.
TEST(Select, ItemsSentFromOtherThreadsDuringAPassAreNotMissed) {
  constexpr int kItems = 20000;
  for (bool waited : {false, true}) {
    SCOPED_TRACE(waited ? "a source given as a wait" : "joined sources");
    Runtime rt({.workers = 2});
    Channel<int> a(4), b(4);
    std::atomic<bool> go{false};
    auto produce = [&go](Channel<int>& ch) {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kItems; ++i) {
        // The channels are small: a full one waits here for the select to drain it.
        while (ch.try_send(i) == SendResult::Full) std::this_thread::yield();
        if (i % 64 == 0) std::this_thread::yield();
      }
    };
    std::thread pa(produce, std::ref(a)), pb(produce, std::ref(b));
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto got = run_on(rt, [&]() -> asio::awaitable<std::pair<int, int>> {
      Select sel;
      const auto sa = sel.add_receiver(a);
      const auto sb = waited ? sel.add<std::optional<int>>([&] { return b.recv(); }) : sel.add_receiver(b);
      auto last_item = std::chrono::steady_clock::now();
      const auto guard = sel.add_deadline([&] { return last_item + 10s; });
      int next[2] = {0, 0};
      go = true;
      while (next[0] < kItems || next[1] < kItems) {
        std::size_t k = co_await sel.next();
        if (k == guard) break;
        last_item = std::chrono::steady_clock::now();
        auto v = sel.take<std::optional<int>>(k);
        int& n = next[k == sa ? 0 : 1];
        EXPECT_EQ(v, n) << (k == sb ? "b" : "a");
        n = v.value_or(n) + 1;
      }
      co_return std::pair{next[0], next[1]};
    }());
    // Unblock a producer left waiting on a full channel, whatever happened.
    while (a.try_recv() || b.try_recv()) {
    }
    a.close();
    b.close();
    pa.join();
    pb.join();
    EXPECT_EQ(got, (std::pair{kItems, kItems}));
  }
}

TEST(Semaphore, PermitsReturnWhenDroppedAndWakeAWaiter) {
  Runtime rt({.workers = 2});
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  {
    auto moved = std::move(*a);
    a.reset();
    EXPECT_EQ(sem.available(), 0u);  // moving a permit doesn't give it back
  }
  EXPECT_EQ(sem.available(), 1u);
  auto c = sem.try_acquire();
  ASSERT_TRUE(c);
  std::atomic<bool> got{false};
  TaskSet tasks(rt.executor());
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the closure until the task ends
  tasks.spawn([&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire();
    got = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  b.reset();
  ASSERT_TRUE(testing::eventually([&] { return got.load(); }));
  ASSERT_TRUE(testing::eventually([&] { return sem.available() == 1u; }));
}

}  // namespace
}  // namespace tessary::rt
