#pragma once
// The wake-up of one consumer that looks into a structure under the structure's own lock, given
// only when it can matter: the consumer, finding nothing there, marks itself idle before it
// waits; a producer takes the mark under the same lock and signals, after unlocking, only when
// it took one. Every other push finds the consumer awake and pays for no signal. A signal given
// between the consumer's look and its wait is remembered (WakeUp), so none is lost.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/rt/wakeup.h"

namespace tessary::rt {

class IdleWakeUp {
 public:
  // Under the owner's lock, by the consumer that found nothing and is about to wait.
  void found_nothing() { idle_ = true; }
  // Under the owner's lock, by a producer that left something to take: true when the consumer
  // is idle, and the caller then signals once the lock is released.
  [[nodiscard]] bool take_idle() { return std::exchange(idle_, false); }

  // Wakes the consumer whether or not it is idle (a close, a finish).
  void signal() { wake_.signal(); }
  asio::awaitable<void> wait() { return wake_.wait(); }
  void wait_blocking() { wake_.wait_blocking(); }

 private:
  WakeUp wake_;
  bool idle_ = false;  // guarded by the owner's lock
};

}  // namespace tessary::rt
