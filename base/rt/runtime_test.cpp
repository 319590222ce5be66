#include "base/rt/runtime.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/test_util.h"

namespace tessary::rt {
namespace {

using testing::run_on;

std::string current_name() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

struct Seen {
  std::string before, inside, after;
  Result<int> value;
};

asio::awaitable<Seen> names_around_blocking() {
  Seen s;
  s.before = current_name();
  s.value = co_await blocking([&s] {
    s.inside = current_name();
    return 41 + 1;
  });
  s.after = current_name();
  co_return s;
}

TEST(Runtime, BlockingRunsOnThePoolAndResumesOnAWorker) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "work kept local" : "work shared");
    Runtime rt({.workers = 3, .blocking_threads = 2, .keep_work_local = local});
    EXPECT_EQ(rt.workers(), 3u);
    Seen seen = run_on(rt, names_around_blocking());
    EXPECT_TRUE(seen.before.starts_with("tessary-rt-")) << seen.before;
    EXPECT_TRUE(seen.inside.starts_with("tessary-blk-")) << seen.inside;
    EXPECT_TRUE(seen.after.starts_with("tessary-rt-")) << seen.after;
    ASSERT_TRUE(seen.value.has_value());
    EXPECT_EQ(*seen.value, 42);
  }
}

TEST(Runtime, AWorkerStuckInAHandlerDoesntHoldUpWhatOtherThreadsHandTheRuntime) {
  // Kept local, work stays with the worker that started it; what comes from outside the runtime
  // still wakes the other one. Here the one handler that frees the stuck worker comes from
  // outside.
  Runtime rt({.workers = 2, .blocking_threads = 1, .keep_work_local = true});
  std::promise<void> entered, release, freed;
  asio::post(rt.executor(), [&] {
    entered.set_value();
    release.get_future().wait();
    freed.set_value();
  });
  entered.get_future().wait();
  std::atomic<bool> released{false};
  asio::post(rt.executor(), [&] {
    if (!released.exchange(true)) release.set_value();
  });
  const bool in_time = freed.get_future().wait_for(testing::kHangGuard) == std::future_status::ready;
  EXPECT_TRUE(in_time);
  if (!released.exchange(true)) release.set_value();  // else the destructor waits for the stuck worker
}

TEST(Runtime, BlockingTurnsFailuresIntoErrors) {
  Runtime rt({.workers = 2});
  // A thrown exception becomes the error; a returned error passes through unwrapped; void works.
  Result<int> thrown = run_on(rt, blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().to_string(), "disk on fire");

  Result<std::string> returned = run_on(rt, blocking([]() -> Result<std::string> { return fail("no such file"); }));
  ASSERT_FALSE(returned.has_value());
  EXPECT_EQ(returned.error().to_string(), "no such file");

  bool ran = false;
  Status done = run_on(rt, blocking([&] { ran = true; }));
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(ran);
}

TEST(Runtime, BlockingOutsideARuntimeIsAnErrorNotAHang) {
  asio::io_context io;
  EXPECT_FALSE(has_blocking_pool(io.get_executor()));
  EXPECT_TRUE(has_blocking_pool(Runtime({.workers = 2, .blocking_threads = 1}).executor()));
  auto fut = asio::co_spawn(io, blocking([] { return 1; }), asio::use_future);
  io.run();
  Result<int> r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("no blocking pool"), std::string::npos);
}

TEST(Runtime, StopFromAWorkerThenDestroy) {
  Runtime rt({.workers = 2});
  std::promise<void> stopped;
  asio::post(rt.executor(), [&] {
    rt.stop();
    stopped.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(testing::kHangGuard), std::future_status::ready);
  // The destructor joins the workers, which return now that the context is stopped.
}

}  // namespace
}  // namespace tessary::rt
