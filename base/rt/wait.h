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

class WakeMutex;
namespace detail {
asio::awaitable<void> wait_ready(WakeMutex& m, Waiters& waiters, Ready ready);
}

// The owner's mutex. Its code wakes waiters from deep inside locked sections (the QUIC layer
// wakes from the QUIC library's callbacks), so the wake-ups a thread issues while it holds a
// WakeMutex (its own lists' and those of the channels it feeds) are delivered once it holds none.
// A wake-up may destroy its waiter on the spot (when the waiter's runtime has shut down), and
// that waiter's clean-up locks the owner again: under the lock that would be a deadlock. Locked by lock_guard and unique_lock like any mutex; plain
// threads can't wait on it.
class WakeMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  friend asio::awaitable<void> detail::wait_ready(WakeMutex&, detail::Waiters&, detail::Ready);
  std::mutex m_;
};

// The coroutines waiting on one condition of an owner. Every call is made with the owner's
// WakeMutex held.
class WaitList {
 public:
  void wake_all() { waiters_.wake_all(); }

 private:
  template <class T, class Check>
  friend asio::awaitable<T> wait_for(WakeMutex& m, WaitList& list, Check check);
  detail::Waiters waiters_;
};

// Runs `check` with `m` held until it gives a value, sleeping on `list` between tries. `check`
// may change the owner's state when it succeeds (take data, say): it runs exactly once with a
// result, and that result is never lost to a cancellation that comes later.
template <class T, class Check>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the mutex's and the list's owner across the wait
asio::awaitable<T> wait_for(WakeMutex& m, WaitList& list, Check check) {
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
