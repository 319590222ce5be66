#pragma once
// A wake-up for one consumer that remembers a signal given while nobody waits: the consumer
// looks at its state, finds nothing, and waits; a producer that changed the state between the
// look and the wait has already left the signal, so the wait returns at once. Several signals
// before a wait count as one; the consumer drains everything it finds after waking.

#include <chrono>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/rt/waiters.h"

namespace tessary::rt {

class WakeUp {
 public:
  WakeUp() = default;
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  // Wakes the waiter, or keeps the signal for the next wait.
  void signal() {
    detail::WakeGuard lock(m_);
    set_ = true;
    lock.wake(waiters_);
  }

  // Returns once a signal is there, and takes it. Throws operation_aborted when cancelled
  // (a kept signal stays kept then).
  asio::awaitable<void> wait() {
    co_await detail::wait_until(m_, waiters_, [this] { return set_; });
    std::lock_guard lock(m_);
    set_ = false;
  }

  // For plain threads. False when `timeout` passed without a signal.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(m_);
    if (!waiters_.cv.wait_for(lock, timeout, [this] { return set_; })) return false;
    set_ = false;
    return true;
  }
  void wait_blocking() {
    std::unique_lock lock(m_);
    waiters_.cv.wait(lock, [this] { return set_; });
    set_ = false;
  }

 private:
  std::mutex m_;
  bool set_ = false;
  detail::Waiters waiters_;
};

}  // namespace tessary::rt
