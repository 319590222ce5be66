#pragma once
// Bounds an operation in time: the result, or nullopt when the time ran out first (the operation
// is then cancelled, and this returns once it has ended).
//
//   std::optional<std::optional<Frame>> f = co_await rt::with_timeout(5s, channel.recv());

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/rt/asio.h"

namespace tessary::rt {


namespace detail {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
inline asio::awaitable<bool> as_optional(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

}  // namespace detail

// For awaitable<T>: std::optional<T>; for awaitable<void>: bool (false on time-out).
// An exception of the operation itself is passed on; cancelling the caller throws
// operation_aborted as usual. The operation runs on the caller's executor: run the caller on a
// strand (every TaskSet task is) when other threads may cancel it.
template <class T, class Rep, class Period>
auto with_timeout(std::chrono::duration<Rep, Period> timeout, asio::awaitable<T> op)
    -> asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  auto [order, err, value, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_optional(std::move(op)), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A result that arrived is kept even when the timer fired at the same moment: dropping it
  // would lose, say, an item already taken from a channel.
  if (value) {
    if constexpr (std::is_void_v<T>) {
      co_return true;
    } else {
      co_return std::move(value);
    }
  }
  // The operation ended first without a value: it failed on its own.
  if (order[0] == 0 && err) std::rethrow_exception(err);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none || timer_ec)
    throw boost::system::system_error(asio::error::operation_aborted);
  // The time ran out; the operation was cancelled, but one that failed otherwise still says why.
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const boost::system::system_error& se) {
      if (se.code() != asio::error::operation_aborted) throw;
    }
  }
  if constexpr (std::is_void_v<T>) {
    co_return false;
  } else {
    co_return std::nullopt;
  }
}

}  // namespace tessary::rt
