#include "base/rt/select.h"

#include <set>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/rt/semaphore.h"
#include "base/rt/tasks.h"
#include "base/rt/test_util.h"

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

TEST(Select, CancellingTheWaiterEndsItWithoutTakingItems) {
  Runtime rt({.workers = 2});
  Channel<int> ch(4);
  TaskSet tasks(rt.executor());
  std::atomic<bool> ended{false};
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the closure until the task ends
  tasks.spawn([&]() -> asio::awaitable<void> {
    Select sel;
    sel.add<std::optional<int>>([&] { return ch.recv(); });
    try {
      co_await sel.next();
    } catch (const boost::system::system_error&) {
    }
    ended = true;
  });
  std::this_thread::sleep_for(20ms);
  tasks.abort_all();
  ASSERT_TRUE(testing::eventually([&] { return ended.load(); }));
  ch.try_send(3);
  EXPECT_EQ(ch.try_recv(), 3);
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
