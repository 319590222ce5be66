#include "base/rt/channel.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/rt/oneshot.h"
#include "base/rt/test_util.h"
#include "base/rt/timeout.h"
#include "base/rt/wait.h"

namespace tessary::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_on;

TEST(Channel, BoundedFullThenClosedThenDrains) {
  Channel<std::string> ch(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(ch.try_send(std::move(a)), SendResult::Ok);
  EXPECT_EQ(ch.try_send(std::move(b)), SendResult::Ok);
  EXPECT_EQ(ch.try_send(std::move(c)), SendResult::Full);
  EXPECT_EQ(c, "c") << "a refused item stays with the caller";
  ch.close();
  EXPECT_EQ(ch.try_send(std::move(c)), SendResult::Closed);
  EXPECT_EQ(c, "c");
  // What was queued before close() is still delivered, in order, then closed.
  EXPECT_EQ(ch.recv_blocking(), "a");
  EXPECT_EQ(ch.try_recv(), "b");
  EXPECT_EQ(ch.recv_blocking(), std::nullopt);
  Runtime rt({.workers = 2});
  EXPECT_EQ(run_on(rt, ch.recv()), std::nullopt);
}

TEST(Channel, UnboundedNeverFullAndForceSendDropsOldest) {
  Channel<int> unbounded(kUnbounded);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(unbounded.try_send(i), SendResult::Ok);
  EXPECT_EQ(unbounded.size(), 10000u);

  Channel<int> latest(2);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(latest.force_send(i), SendResult::Ok);
  EXPECT_EQ(latest.try_recv(), 3);
  EXPECT_EQ(latest.try_recv(), 4);
  latest.close();
  EXPECT_EQ(latest.force_send(5), SendResult::Closed);
}

TEST(Channel, BlockedSenderWakesOnRoomAndOnClose) {
  Runtime rt({.workers = 2});
  Channel<int> ch(1);
  ASSERT_EQ(ch.try_send(1), SendResult::Ok);

  // A coroutine sender waits for room and gets it when an item is taken.
  auto first = asio::co_spawn(asio::make_strand(rt.executor()), ch.send(2), asio::use_future);
  EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(ch.recv_blocking(), 1);
  ASSERT_EQ(first.wait_for(testing::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(first.get());

  // Full again: a coroutine sender and a plain thread both block, and close() releases both.
  auto coro = asio::co_spawn(asio::make_strand(rt.executor()), ch.send(3), asio::use_future);
  std::atomic<int> thread_result{-1};
  std::thread plain([&] { thread_result = ch.send_blocking(4) ? 1 : 0; });
  EXPECT_EQ(coro.wait_for(20ms), std::future_status::timeout);
  ch.close();
  ASSERT_EQ(coro.wait_for(testing::kHangGuard), std::future_status::ready);
  EXPECT_FALSE(coro.get());
  plain.join();
  EXPECT_EQ(thread_result, 0);
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Channel, BlockedReceiverWakesOnClose) {
  Runtime rt({.workers = 2});
  Channel<int> ch(4);
  auto coro = asio::co_spawn(asio::make_strand(rt.executor()), ch.recv(), asio::use_future);
  std::optional<int> from_thread = 7;
  std::thread plain([&] { from_thread = ch.recv_blocking(); });
  EXPECT_EQ(coro.wait_for(20ms), std::future_status::timeout);
  ch.close();
  ASSERT_EQ(coro.wait_for(testing::kHangGuard), std::future_status::ready);
  EXPECT_EQ(coro.get(), std::nullopt);
  plain.join();
  EXPECT_EQ(from_thread, std::nullopt);
}

// Plain producer threads (capture, encoder) into a small channel read by coroutines: every item
// arrives exactly once, none is lost or doubled under contention.
TEST(Channel, ThreadsToCoroutinesDeliverEachItemOnce) {
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  Runtime rt({.workers = 4});
  Channel<int> ch(2);
  std::mutex m;
  std::multiset<int> got;
  std::vector<std::future<void>> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(asio::co_spawn(
        asio::make_strand(rt.executor()),
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
        [&]() -> asio::awaitable<void> {
          while (auto v = co_await ch.recv()) {
            std::lock_guard lock(m);
            got.insert(*v);
          }
        },
        asio::use_future));
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send_blocking(p * kPerProducer + i));
    });
  for (auto& t : producers) t.join();
  ch.close();
  for (auto& f : consumers) ASSERT_EQ(f.wait_for(testing::kHangGuard), std::future_status::ready);
  ASSERT_EQ(got.size(), std::size_t(kProducers * kPerProducer));
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size());
}

// A receive cut short by a time-out must not swallow the item that comes afterwards.
TEST(Channel, TimedOutReceiveLosesNothing) {
  Runtime rt({.workers = 2});
  Channel<int> ch(2);
  EXPECT_EQ(run_on(rt, with_timeout(10ms, ch.recv())), std::nullopt);
  ASSERT_EQ(ch.try_send(5), SendResult::Ok);
  auto r = run_on(rt, with_timeout(10s, ch.recv()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::optional<int>(5));
}

// Runs `fn` when dropped.
class RunOnDrop {
 public:
  explicit RunOnDrop(std::function<void()> fn) : fn_(std::move(fn)) {}
  RunOnDrop(const RunOnDrop&) = delete;
  RunOnDrop& operator=(const RunOnDrop&) = delete;
  ~RunOnDrop() { fn_(); }

 private:
  std::function<void()> fn_;
};

// Waits on the channel (a send when it is full, else a receive); `on_drop` runs when the
// coroutine goes, however it goes.
asio::awaitable<void> wait_on_channel(std::shared_ptr<Channel<int>> ch, std::function<void()> on_drop) {
  RunOnDrop guard(std::move(on_drop));
  if (ch->size() == ch->capacity())
    (void)co_await ch->send(9);
  else
    (void)co_await ch->recv();
}

// At the end of a runtime a wake-up may destroy the waiting coroutine where it stands (its strand
// has shut down), and that coroutine's clean-up may use the channel that woke it. The context's
// end shuts its strands down first, then drops a handler that never ran, whose clean-up wakes
// the waiter.
TEST(Channel, AWaiterDroppedByItsWakeUpMayUseTheChannel) {
  using Use = std::function<void(Channel<int>&)>;
  Use close = [](Channel<int>& c) { c.close(); };
  Use send = [](Channel<int>& c) { (void)c.try_send(1); };
  Use take = [](Channel<int>& c) { (void)c.try_recv(); };
  struct Case {
    const char* name;
    bool full;  // the waiter sends on a full channel, else it receives
    Use wake, on_drop;
  };
  for (const auto& c : std::vector<Case>{
           {"receiver woken by close, closes", false, close, close},
           {"receiver woken by a send, sends", false, send, send},
           {"receiver woken by a send, closes", false, send, close},
           {"sender woken by a take, sends", true, take, send},
           {"sender woken by close, takes", true, close, take},
       }) {
    SCOPED_TRACE(c.name);
    auto ch = std::make_shared<Channel<int>>(1);
    if (c.full) { ASSERT_EQ(ch->try_send(0), SendResult::Ok); }
    auto ended = std::async(std::launch::async, [&] {
      asio::io_context io;
      asio::co_spawn(asio::make_strand(io), wait_on_channel(ch, [ch, &c] { c.on_drop(*ch); }), asio::detached);
      io.poll();
      asio::post(io, [wake = std::make_shared<RunOnDrop>([ch, &c] { c.wake(*ch); })] {});
    });
    if (ended.wait_for(testing::kHangGuard) != std::future_status::ready) {
      std::fprintf(stderr, "%s: the wake-up deadlocked\n", c.name);
      std::abort();
    }
  }
}

// The same for an owner that wakes its waiters with its WakeMutex held, as the QUIC layer does
// from inside its library's callbacks: the dropped waiter's clean-up locks the owner again.
TEST(WaitList, AWaiterDroppedByItsWakeUpMayLockTheOwner) {
  struct Owner {
    WakeMutex mu;
    WaitList list;
    bool ready = false;
  };
  auto owner = std::make_shared<Owner>();
  auto wait = [](std::shared_ptr<Owner> o) -> asio::awaitable<void> {
    RunOnDrop guard([o] {
      std::lock_guard lk(o->mu);
      o->list.wake_all();
    });
    (void)co_await wait_for<int>(o->mu, o->list, [&]() -> std::optional<int> {
      if (!o->ready) return std::nullopt;
      return 1;
    });
  };
  auto ended = std::async(std::launch::async, [&] {
    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), wait(owner), asio::detached);
    io.poll();
    asio::post(io, [wake = std::make_shared<RunOnDrop>([owner] {
                      std::lock_guard lk(owner->mu);
                      owner->ready = true;
                      owner->list.wake_all();
                    })] {});
  });
  if (ended.wait_for(testing::kHangGuard) != std::future_status::ready) {
    std::fprintf(stderr, "the wake-up deadlocked\n");
    std::abort();
  }
}

TEST(OneShot, DeliversOnceAndDroppedSenderCloses) {
  Runtime rt({.workers = 2});
  {
    auto [tx, rx] = OneShot<std::string>();
    EXPECT_TRUE(tx.send("yes"));
    EXPECT_FALSE(tx.send("again")) << "a one-shot sender is spent after one send";
    EXPECT_EQ(run_on(rt, rx.recv()), "yes");
  }
  {
    // The receiver is already waiting when the sender is dropped on another thread.
    auto [tx, rx] = OneShot<int>();
    auto waiting = asio::co_spawn(asio::make_strand(rt.executor()), rx.recv(), asio::use_future);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    std::thread([s = std::move(tx)]() mutable { auto dropped = std::move(s); }).join();
    ASSERT_EQ(waiting.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);
  }
  {
    auto [tx, rx] = OneShot<int>();
    EXPECT_EQ(rx.recv_blocking(10ms), std::nullopt) << "times out while the sender lives";
    EXPECT_FALSE(tx.receiver_gone());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace
}  // namespace tessary::rt
