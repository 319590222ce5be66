#pragma once
// A counting semaphore whose permits go back when their holder is dropped, so a permit can't be
// forgotten on an early return: two approvals waiting for the local user, eight direct-path
// handlers at a time.
//
//   rt::Semaphore approvals(2);
//   if (auto permit = approvals.try_acquire()) { ... }   // given back when `permit` goes

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/rt/waiters.h"

namespace tessary::rt {

class Semaphore {
  struct State {
    std::mutex m;
    std::size_t free = 0;
    detail::Waiters waiters;
  };

 public:
  class Permit {
   public:
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        give_back();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Permit() { give_back(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void give_back() {
      if (!st_) return;
      auto st = std::move(st_);
      detail::WakeGuard lock(st->m);
      ++st->free;
      lock.wake(st->waiters);
    }
    std::shared_ptr<State> st_;
  };

  explicit Semaphore(std::size_t permits) : st_(std::make_shared<State>()) { st_->free = permits; }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit when one is free now; never waits.
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(st_->m);
    if (st_->free == 0) return std::nullopt;
    --st_->free;
    return Permit(st_);
  }

  // Waits for a free permit. Throws operation_aborted when cancelled (no permit is taken then).
  asio::awaitable<Permit> acquire() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->m);
        if (st->free > 0) {
          --st->free;
          co_return Permit(st);
        }
      }
      co_await detail::wait_until(st->m, st->waiters, [&] { return st->free > 0; });
    }
  }

  std::size_t available() const {
    std::lock_guard lock(st_->m);
    return st_->free;
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tessary::rt
