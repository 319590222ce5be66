#pragma once
// What Channel, Watch, OneShot and TaskSet share: a list of suspended coroutines (and a
// condition variable for plain threads) that the owner wakes after changing its state under
// its own mutex. Woken waiters re-check the state; nothing is handed over in the wake-up itself,
// so a cancelled or late waiter can never lose a value.
//
// The handler machinery stays in waiters.cpp: these headers are included widely.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/rt/asio.h"

namespace tessary::rt::detail {

struct WaitNode;

class WakeGuard;

class Waiters {
 public:
  Waiters();
  ~Waiters();
  // Both are called with the owner's mutex held.
  void add(std::shared_ptr<WaitNode> node);
  // Wakes at once, unless this thread holds a WakeMutex: then once it holds none. Only for owners
  // whose waiters never come back to the owner from a wake-up; the others wake through their
  // WakeGuard.
  void wake_all();

  std::condition_variable cv;  // plain threads wait on it with the owner's mutex

 private:
  friend class WakeGuard;
  std::vector<std::shared_ptr<WaitNode>> nodes_;
};

// The owner's lock, taken like a lock_guard; the coroutines it wakes while held are woken after
// it has unlocked. A wake-up may destroy the waiting coroutine on the spot (when its strand has
// shut down, as at the end of a runtime), and that coroutine's clean-up may come back to the same
// owner (close it, send on it): under the lock that would be a deadlock.
class WakeGuard {
 public:
  explicit WakeGuard(std::mutex& m) : lock_(m) {}
  WakeGuard(const WakeGuard&) = delete;
  WakeGuard& operator=(const WakeGuard&) = delete;
  ~WakeGuard();

  // Plain threads are notified now; coroutines when the guard goes.
  void wake(Waiters& w);
  // For a plain thread's wait on the owner's condition variable.
  std::unique_lock<std::mutex>& unique() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::vector<std::shared_ptr<WaitNode>> woken_;
};

// A borrowed predicate: the callable must outlive the wait (it lives in the waiting frame).
struct Ready {
  bool (*fn)(const void*);
  const void* ctx;
  bool operator()() const { return fn(ctx); }
};
template <class Pred>
Ready ready_ref(const Pred& p) {
  return {[](const void* c) { return (*static_cast<const Pred*>(c))(); }, &p};
}

// Suspends the calling coroutine until `ready()` holds; `ready` is evaluated with `m` held.
// Throws boost::system::system_error (operation_aborted) when the coroutine is cancelled.
// The caller re-checks its state afterwards: it is woken on every change, not only when ready.
asio::awaitable<void> wait_ready(std::mutex& m, Waiters& waiters, Ready ready);

// One suspended coroutine that several lists can wake: the first wake-up (or its cancellation)
// resumes it, later ones do nothing. rt::Select puts one on the lists of all its sources, so a
// source that didn't win has no wait of its own to cancel. `ex` is the waiter's executor (for
// the timers a source may arm).
struct WakeRef {
  std::shared_ptr<WaitNode> node;
  asio::any_io_executor ex;
};

// Puts `w` on `waiters` unless `ready()` holds now (checked with `m` held); then it is woken.
void join(std::mutex& m, Waiters& waiters, const WakeRef& w, Ready ready);
template <class Pred>
void join_until(std::mutex& m, Waiters& waiters, const WakeRef& w, const Pred& ready) {
  join(m, waiters, w, ready_ref(ready));
}
// Wakes `w`; nothing once it has been woken.
void wake(const WakeRef& w);

// Suspends until the wake-up made here, which `arm(ctx, w)` puts on the lists it watches, is
// woken. The caller's cancellation comes back as operation_aborted, not as an exception.
asio::awaitable<boost::system::error_code> wait_joined(void (*arm)(void* ctx, const WakeRef& w), void* ctx);

template <class Pred>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the mutex's and the list's owner across the wait
asio::awaitable<void> wait_until(std::mutex& m, Waiters& waiters, Pred ready) {
  co_await wait_ready(m, waiters, ready_ref(ready));
}

}  // namespace tessary::rt::detail
