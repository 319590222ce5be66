#pragma once
// The latest value of something, with a version that grows on every change. Readers never see a
// queue of old values: whoever looks gets the newest one, and a reader that was away for several
// changes sees only the last.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/rt/waiters.h"

namespace tessary::rt {

template <class T>
class Watch {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  // The initial value has version 0.
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void set(T v) {
    detail::WakeGuard lock(m_);
    value_ = std::move(v);
    bump_locked(lock);
  }

  // Changes the value in place under the lock, then bumps the version and wakes the readers.
  // Returns what `fn` returns.
  template <class F>
  decltype(auto) modify(F&& fn) {
    detail::WakeGuard lock(m_);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
      fn(value_);
      bump_locked(lock);
    } else {
      decltype(auto) r = fn(value_);
      bump_locked(lock);
      return r;
    }
  }

  T get() const {
    std::lock_guard lock(m_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(m_);
    return version_;
  }
  Snapshot snapshot() const {
    std::lock_guard lock(m_);
    return {value_, version_};
  }

  // The latest value once the version differs from `seen` (at once if it already does).
  // Throws operation_aborted when cancelled.
  asio::awaitable<Snapshot> changed(std::uint64_t seen) {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (version_ != seen) co_return Snapshot{value_, version_};
      }
      co_await detail::wait_until(m_, waiters_, [&] { return version_ != seen; });
    }
  }

  // What changed(seen) would give now; nothing while the version is still `seen`.
  std::optional<Snapshot> poll_changed(std::uint64_t seen) const {
    std::lock_guard lock(m_);
    if (version_ == seen) return std::nullopt;
    return Snapshot{value_, version_};
  }
  // Wakes `w` once the version differs from `seen` (at once if it does now).
  void join_changed(std::uint64_t seen, const detail::WakeRef& w) {
    detail::join_until(m_, waiters_, w, [this, seen] { return version_ != seen; });
  }

  // For plain threads.
  Snapshot wait_changed(std::uint64_t seen) {
    std::unique_lock lock(m_);
    waiters_.cv.wait(lock, [&] { return version_ != seen; });
    return {value_, version_};
  }
  // nullopt when nothing changed within `timeout`.
  template <class Rep, class Period>
  std::optional<Snapshot> wait_changed(std::uint64_t seen, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(m_);
    if (!waiters_.cv.wait_for(lock, timeout, [&] { return version_ != seen; })) return std::nullopt;
    return Snapshot{value_, version_};
  }

 private:
  void bump_locked(detail::WakeGuard& lock) {
    ++version_;
    lock.wake(waiters_);
  }

  mutable std::mutex m_;
  T value_;
  std::uint64_t version_ = 0;
  detail::Waiters waiters_;
};

}  // namespace tessary::rt
