#pragma once
// The asynchronous runtime: one multi-threaded io_context for network, session and interface
// logic, and a pool of threads for blocking work (files, clipboard, secrets, configuration).
//
//   rt::Runtime runtime;
//   asio::co_spawn(runtime.executor(), task(), asio::detached);
//   Result<std::string> text = co_await rt::blocking([&] { return read_file(path); });

#include <atomic>
#include <exception>
#include <expected>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/rt/asio.h"

namespace tessary::rt {


struct RuntimeOptions {
  unsigned workers = 0;           // 0: one per core, at least 2
  unsigned blocking_threads = 4;  // at least 1
  // What a handler starts, and the events a worker takes from the system, stay with that worker
  // instead of waking another one for each. Another worker joins in when a thread outside the
  // runtime (one of our own, the blocking pool) hands the runtime work. For a process of short
  // handlers, where a hand-off between workers costs more wake-ups than the work it moves. A
  // handler that blocks holds up what it started, and, until outside work comes, the sockets and
  // timers: blocking work belongs on the pool.
  bool keep_work_local = false;
};

class Runtime {
 public:
  // Starts the worker threads ("tessary-rt-<n>") and the blocking pool ("tessary-blk-<n>").
  explicit Runtime(RuntimeOptions opts = {});
  // Stops and joins every thread. Coroutines that are still suspended are destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return pool_; }
  unsigned workers() const { return static_cast<unsigned>(workers_.size()); }

  // Asks the workers to return; callable from any thread, also from a worker. Idempotent.
  void stop();

 private:
  asio::io_context io_;
  std::atomic<bool> stopping_{false};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  asio::thread_pool pool_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> pool_threads_;
};

namespace detail {

// The blocking pool of the Runtime whose io_context runs `ex`; null when it isn't a Runtime's.
asio::thread_pool* blocking_pool_of(const asio::any_io_executor& ex);
Error error_from_exception(std::exception_ptr e);

template <class R>
struct AsResult {
  using type = Result<R>;
};
template <class U>
struct AsResult<std::expected<U, Error>> {
  using type = std::expected<U, Error>;
};
template <class F>
using BlockingResult = typename AsResult<std::invoke_result_t<F&>>::type;

template <class F>
BlockingResult<F> run_caught(F& fn) noexcept {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (...) {
    return std::unexpected(error_from_exception(std::current_exception()));
  }
}

}  // namespace detail

// Whether `blocking` has a pool to run on from `ex`: false on a bare io_context, where a caller
// that may either hand work off or do it in place should do it in place.
inline bool has_blocking_pool(const asio::any_io_executor& ex) { return detail::blocking_pool_of(ex) != nullptr; }

// Runs `fn` on the blocking pool of the caller's Runtime and resumes on the caller's executor
// with its result: Result<R> for a function returning R, the same Result for one that returns a
// Result. An exception from `fn` becomes the error. `fn` can't be interrupted: a cancelled caller
// resumes when `fn` has returned.
template <class F>
asio::awaitable<detail::BlockingResult<F>> blocking(F fn) {
  using R = detail::BlockingResult<F>;
  auto ex = co_await asio::this_coro::executor;
  asio::thread_pool* pool = detail::blocking_pool_of(ex);
  if (!pool) co_return R(std::unexpected(Error("no blocking pool: the executor isn't a Runtime's")));
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [pool](auto handler, F fn) {
        auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(*pool, [h = std::move(handler), fn = std::move(fn), back]() mutable {
          R r = detail::run_caught(fn);
          asio::post(back, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace tessary::rt
