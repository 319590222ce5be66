#pragma once
// A timer for wake-ups joined on lists (detail::WakeRef): wakes whichever wake-up was joined last
// once a time has come. It stays armed from one join to the next while the time stays the same,
// so a select that serves other sources meanwhile doesn't arm it again each pass.

#include <chrono>
#include <memory>

#include "base/rt/waiters.h"

namespace tessary::rt {

class WakeAt {
 public:
  using Clock = std::chrono::steady_clock;

  WakeAt();
  ~WakeAt();  // a pending timer ends as cancelled
  WakeAt(const WakeAt&) = delete;
  WakeAt& operator=(const WakeAt&) = delete;

  // Wakes `w` at `at` (at once when `at` has passed); an earlier joined wake-up is forgotten.
  void join(Clock::time_point at, const detail::WakeRef& w);
  // Forgets the time: no wake-up comes from it until the next join.
  void cancel();

 private:
  struct Armed;
  struct Timer;
  std::unique_ptr<Timer> timer_;
  std::shared_ptr<Armed> armed_;
  Clock::time_point armed_for_;
};

}  // namespace tessary::rt
