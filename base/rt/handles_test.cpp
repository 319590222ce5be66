/*
 * Drops channel handles in a chosen order and checks what the other end then sees, then checks
 * that a WakeUp keeps a signal given before the wait. The channel tests need no runtime, since
 * each receive finds an item queued or the channel closed; the WakeUp tests start one for their
 * coroutines.
 */
#include "base/rt/handles.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/test_util.h"
#include "base/rt/wakeup.h"

namespace tessary::rt {
namespace {

TEST(Handles, LastSenderGoneEndsTheReceiverAfterWhatWasQueued) {
  auto [tx, rx] = channel<int>(4);
  auto tx2 = tx;
  ASSERT_EQ(tx.try_send(1), SendResult::Ok);
  tx.reset();
  EXPECT_FALSE(rx.is_closed()) << "a second sender still holds it open";
  ASSERT_EQ(tx2.try_send(2), SendResult::Ok);
  tx2.reset();
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.recv_blocking(), 2);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Handles, DroppedReceiverRefusesSendsAndReleasesWhatWasQueued) {
  auto [tx, rx] = channel<std::shared_ptr<int>>(kUnbounded);
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> seen = item;
  ASSERT_EQ(tx.try_send(std::move(item)), SendResult::Ok);
  rx.reset();
  // The queue held the only strong reference and tx still keeps the shared state alive, so
  // rx.reset() itself must have drained it.
  EXPECT_TRUE(seen.expired());
  EXPECT_EQ(tx.try_send(std::make_shared<int>(8)), SendResult::Closed);
}

TEST(Handles, WeakSenderNeitherKeepsTheChannelOpenNorReopensIt) {
  auto [tx, rx] = channel<int>(2);
  WeakSender<int> weak(tx);
  {
    auto strong = weak.lock();
    ASSERT_TRUE(strong);
    EXPECT_EQ(strong->try_send(1), SendResult::Ok);
  }
  EXPECT_FALSE(rx.is_closed());
  tx.reset();
  EXPECT_TRUE(rx.is_closed());
  // rx still holds the shared state, so the weak_ptr locks; the sender count of 0 makes lock()
  // refuse.
  EXPECT_FALSE(weak.lock());
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(WakeUpTest, SignalBeforeTheWaitIsKeptAndSeveralCountAsOne) {
  Runtime runtime;
  auto wake = std::make_shared<WakeUp>();
  wake->signal();
  wake->signal();
  testing::run_on(runtime, [](std::shared_ptr<WakeUp> w) -> asio::awaitable<void> { co_await w->wait(); }(wake));
  // The one wait used up both signals; a second one kept would make this true.
  EXPECT_FALSE(wake->wait_for(std::chrono::milliseconds(1)));
}

TEST(WakeUpTest, WaiterWokenFromAnotherThread) {
  Runtime runtime;
  auto wake = std::make_shared<WakeUp>();
  std::thread t([wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    wake->signal();
  });
  testing::run_on(runtime, [](std::shared_ptr<WakeUp> w) -> asio::awaitable<void> { co_await w->wait(); }(wake));
  t.join();
}

}  // namespace
}  // namespace tessary::rt
