#include "base/rt/tasks.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/oneshot.h"
#include "base/rt/test_util.h"
#include "base/rt/timeout.h"
#include "base/rt/watch.h"

namespace tessary::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_on;

// Starts the next link of the chain from inside the running task.
asio::awaitable<void> chain(TaskSet* set, std::atomic<int>* ran, int depth) {
  ++*ran;
  if (depth > 0) set->spawn(chain(set, ran, depth - 1), "link");
  co_return;
}

// Counts how tasks ended: cancelled (operation_aborted) or otherwise.
struct Outcomes {
  std::atomic<int> started{0}, aborted{0}, other{0};

  asio::awaitable<void> track(asio::awaitable<void> body) {
    ++started;
    try {
      co_await std::move(body);
      ++other;
    } catch (const boost::system::system_error& e) {
      ++(e.code() == asio::error::operation_aborted ? aborted : other);
      throw;
    }
  }
};

asio::awaitable<void> sleep_long() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

// Coroutines get what they use as parameters: a capturing lambda called on the spot would be
// gone before the coroutine runs.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<void> recv_one(Channel<int>& ch) { (void)co_await ch.recv(); }
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<void> await_change(Watch<int>& w) { (void)co_await w.changed(0); }
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<void> await_answer(OneShotReceiver<int>& rx) { (void)co_await rx.recv(); }
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<void> sleep_twice(std::atomic<int>& swallowed) {
  try {
    co_await sleep_long();
  } catch (const boost::system::system_error&) {
    ++swallowed;
  }
  co_await sleep_long();
}
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<void> sleep_then_set(std::chrono::milliseconds d, std::atomic<bool>& done) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  done = true;
}
asio::awaitable<void> fail_now() {
  throw std::runtime_error("bad input");
  co_return;
}
asio::awaitable<void> sleep_holding(std::shared_ptr<int> keep) {
  co_await sleep_long();
  (void)keep;
}
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<void> timed_sleep(std::atomic<int>& result) {
  try {
    result = co_await with_timeout(1h, sleep_long()) ? 1 : 0;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) result = 2;
    throw;
  }
}

TEST(TaskSet, AbortEndsTasksBlockedOnTimersAndWaits) {
  Runtime rt({.workers = 4});
  Channel<int> ch(1);
  Watch<int> w(0);
  auto [tx, rx] = OneShot<int>();
  Outcomes out;
  std::atomic<int> swallowed{0};
  TaskSet tasks(rt.executor());

  ASSERT_TRUE(tasks.spawn(out.track(sleep_long()), "timer"));
  ASSERT_TRUE(tasks.spawn(out.track(recv_one(ch)), "recv"));
  ASSERT_TRUE(tasks.spawn(out.track(await_change(w)), "watch"));
  ASSERT_TRUE(tasks.spawn(out.track(await_answer(rx)), "oneshot"));
  // A task that swallows the first cancellation is cancelled again at its next wait.
  ASSERT_TRUE(tasks.spawn(out.track(sleep_twice(swallowed)), "stubborn"));
  ASSERT_TRUE(eventually([&] { return out.started == 5; }));
  EXPECT_EQ(tasks.size(), 5u);

  // Aborted from a plain thread while the tasks sit on several worker threads.
  tasks.abort_all();
  run_on(rt, tasks.wait());
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_EQ(out.aborted, 5);
  EXPECT_EQ(out.other, 0);
  EXPECT_EQ(swallowed, 1);
  // The channel is unharmed: an item sent now is still there for the next receiver.
  EXPECT_EQ(ch.try_send(1), SendResult::Ok);
  EXPECT_EQ(ch.try_recv(), 1);

  EXPECT_FALSE(tasks.spawn(sleep_long(), "late")) << "an aborted set refuses new tasks";
}

TEST(TaskSet, WaitCoversFailuresAndDestructionAborts) {
  Runtime rt({.workers = 2});
  {
    TaskSet tasks(rt.executor());
    run_on(rt, tasks.wait());  // empty: returns at once
    std::atomic<bool> finished_normally{false};
    tasks.spawn(fail_now(), "failing");
    tasks.spawn(sleep_then_set(5ms, finished_normally), "short");
    // A capturing lambda given as a callable stays alive across its suspensions.
    std::string captured = "still here";
    std::string seen;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the closure until the task ends
    tasks.spawn([captured, &seen]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
      seen = captured;
    });
    // A failed task is logged and leaves the set; the runtime and the other task go on.
    run_on(rt, tasks.wait());
    EXPECT_TRUE(finished_normally);
    EXPECT_EQ(seen, "still here");
  }
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch_alive = alive;
  {
    TaskSet tasks(rt.executor());
    tasks.spawn(sleep_holding(std::move(alive)));
  }
  // Dropping the set cancelled the sleeper, which released what it held.
  EXPECT_TRUE(eventually([&] { return watch_alive.expired(); }));
}

TEST(Timeout, FiresAndCancelsTheOperation) {
  Runtime rt({.workers = 2});
  Outcomes out;
  EXPECT_FALSE(run_on(rt, with_timeout(10ms, out.track(sleep_long()))));
  EXPECT_EQ(out.aborted, 1) << "the timed-out operation was cancelled before with_timeout returned";

  auto quick = []() -> asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(run_on(rt, with_timeout(10s, quick())), 42);

  // The operation's own failure is passed on, not mistaken for a time-out.
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("refused");
    co_return 0;
  };
  EXPECT_THROW(run_on(rt, with_timeout(10s, failing())), std::runtime_error);
}

TEST(Timeout, AbortingTheCallerIsNotATimeout) {
  Runtime rt({.workers = 2});
  std::atomic<int> result{-1};  // 0 timed out, 1 completed, 2 aborted
  TaskSet tasks(rt.executor());
  tasks.spawn(timed_sleep(result));
  ASSERT_TRUE(eventually([&] { return tasks.size() == 1; }));
  std::this_thread::sleep_for(5ms);  // let it reach the wait; the outcome is the same if it hasn't
  run_on(rt, tasks.shutdown());
  EXPECT_EQ(result, 2);
}

// A task started from a runtime thread must not run there and then, under the set's lock: a task
// that spawns in turn would wait on that lock for ever.
TEST(TaskSet, TasksStartTasksIntoTheirOwnSet) {
  Runtime rt;
  TaskSet tasks(rt.executor());
  std::atomic<int> ran{0};
  run_on(rt, [](TaskSet* set, std::atomic<int>* ran) -> asio::awaitable<void> {
    set->spawn(chain(set, ran, 4), "link");
    co_await set->wait();
  }(&tasks, &ran));
  EXPECT_EQ(ran.load(), 5);
}

asio::awaitable<void> sleep_counted(std::shared_ptr<std::atomic<int>> waiting) {
  ++*waiting;
  co_await sleep_long();
}

asio::awaitable<void> aborted_or(std::shared_ptr<std::promise<std::exception_ptr>> seen,
                                 std::shared_ptr<std::atomic<int>> waiting) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (sleep_counted(waiting) || sleep_counted(waiting));
    seen->set_value(nullptr);
  } catch (...) {
    seen->set_value(std::current_exception());
    throw;
  }
}

TEST(Cancellation, SeenThroughTheWrappingOfAnOr) {
  auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  auto refused = std::make_exception_ptr(std::runtime_error("refused"));
  auto wrap = [](std::exception_ptr e) { return std::make_exception_ptr(asio::multiple_exceptions(e)); };
  struct Case {
    const char* name;
    std::exception_ptr e;
    bool cancellation;
  };
  for (const auto& c : std::vector<Case>{
           {"aborted", aborted, true},
           {"aborted, wrapped", wrap(aborted), true},
           {"aborted, wrapped twice", wrap(wrap(aborted)), true},
           {"another failure, wrapped", wrap(refused), false},
           {"another error code", std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset)),
            false},
           {"nothing", nullptr, false},
       })
    EXPECT_EQ(is_cancellation(c.e), c.cancellation) << c.name;

  // What an aborted `||` really throws, once both of its branches wait.
  Runtime rt({.workers = 2});
  auto seen = std::make_shared<std::promise<std::exception_ptr>>();
  auto waiting = std::make_shared<std::atomic<int>>(0);
  TaskSet tasks(rt.executor());
  tasks.spawn(aborted_or(seen, waiting));
  ASSERT_TRUE(eventually([&] { return waiting->load() == 2; }));
  run_on(rt, tasks.shutdown());
  auto e = seen->get_future().get();
  EXPECT_THROW(std::rethrow_exception(e), asio::multiple_exceptions);
  EXPECT_TRUE(is_cancellation(e));
}

}  // namespace
}  // namespace tessary::rt
