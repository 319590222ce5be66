#pragma once
// Waiting for a result that some other object produces under its own mutex: the waits of the
// QUIC layer (stream data, stream credit, accepted connections) are built on this. Cancellation
// surfaces as it does for Channel, Watch and OneShot (operation_aborted is thrown), so
// with_timeout and the `||` operator compose these waits like any other.
//
//   co_return co_await rt::wait_for<std::size_t>(mu, readers, [&]() -> std::optional<std::size_t> {
//     if (buffered() == 0) return std::nullopt;  // not yet: sleep until the next wake_all()
//     return take();
//   });

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/rt/waiters.h"

namespace tessary::rt {

// The coroutines (and plain threads) waiting on one condition of an owner. Every call is made
// with the owner's mutex held.
class WaitList {
 public:
  void wake_all() { waiters_.wake_all(); }

 private:
  template <class T, class Check>
  friend asio::awaitable<T> wait_for(std::mutex& m, WaitList& list, Check check);
  detail::Waiters waiters_;
};

// Runs `check` with `m` held until it gives a value, sleeping on `list` between tries. `check`
// may change the owner's state when it succeeds (take data, say): it runs exactly once with a
// result, and that result is never lost to a cancellation that comes later.
template <class T, class Check>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the mutex's and the list's owner across the wait
asio::awaitable<T> wait_for(std::mutex& m, WaitList& list, Check check) {
  for (;;) {
    {
      // Checked here first so that a wait that needn't sleep costs no trip through the executor.
      std::lock_guard lock(m);
      if (std::optional<T> r = check()) co_return std::move(*r);
    }
    std::optional<T> r;
    // A named local, not a temporary: the wait borrows it across the suspension.
    auto ready = [&] {
      r = check();
      return r.has_value();
    };
    co_await detail::wait_ready(m, list.waiters_, detail::ready_ref(ready));
    if (r) co_return std::move(*r);
  }
}

}  // namespace tessary::rt
