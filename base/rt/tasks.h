#pragma once
// A set of coroutines that end together: a session's tasks, a connection's readers and writers.
// Each task runs on a strand of its own, so cancelling it from another thread is safe.
//
//   rt::TaskSet tasks(runtime.executor());
//   tasks.spawn(read_lane(lane), "video lane reader");
//   ...
//   tasks.abort_all();
//   co_await tasks.wait();

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/asio.h"

namespace tessary::rt {


class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex);
  // Aborts every task; they end on their own executors shortly after (nothing waits here).
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task`. False, and the task is never started, once the set has been aborted.
  // A task that ends with an exception other than cancellation is logged with `name`.
  bool spawn(asio::awaitable<void> task, std::string name = {});
  // The same for a callable that returns the task, kept alive until the task ends. Use it for
  // capturing lambdas: `spawn([&] () -> awaitable<void> {...}())` would let the closure die at
  // the end of the statement while the coroutine still reads its captures.
  template <class F>
    requires std::invocable<F&>
  bool spawn(F fn, std::string name = {}) {
    return spawn(keep_calling(std::move(fn)), std::move(name));
  }

  // Cancels every task through asio cancellation (terminal): a task suspended in a timer,
  // socket, channel, watch or one-shot wait resumes with operation_aborted, and any later
  // wait of a cancelled task throws too. Work that can't be interrupted (a blocking job)
  // finishes first. Later spawns are refused.
  void abort_all();

  // Completes once no task is left (at once when the set is empty).
  asio::awaitable<void> wait();
  // abort_all(), then wait().
  asio::awaitable<void> shutdown();

  std::size_t size() const;
  bool aborted() const;

  struct State;

 private:
  template <class F>
  static asio::awaitable<void> keep_calling(F fn) {
    co_await fn();  // fn lives in this frame for as long as its coroutine runs
  }

  std::shared_ptr<State> st_;
};

}  // namespace tessary::rt
