#pragma once
// A multi-producer, multi-consumer queue between coroutines and plain threads, bounded by count
// or unbounded. Closing refuses new items; what is queued can still be received.

#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/rt/waiters.h"

namespace tessary::rt {

enum class SendResult { Ok, Full, Closed };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Share one channel between its users (by reference or shared_ptr); it must outlive every
// coroutine and thread that waits on it.
template <class T>
class Channel {
 public:
  // `capacity` items at most (at least 1), or kUnbounded.
  explicit Channel(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never waits. `v` is moved from only when the result is Ok.
  SendResult try_send(T&& v) { return try_push(std::move(v)); }
  SendResult try_send(const T& v) { return try_push(v); }

  // Drops the oldest queued item when full, for owners whose policy is "newest wins".
  // Returns Ok, or Closed (the item is dropped).
  SendResult force_send(T v) {
    detail::WakeGuard lock(m_);
    if (closed_) return SendResult::Closed;
    if (q_.size() >= cap_) q_.pop_front();
    q_.push_back(std::move(v));
    lock.wake(readers_);
    return SendResult::Ok;
  }

  // Waits for room. False when the channel is or becomes closed (the item is dropped).
  // Throws operation_aborted when cancelled.
  asio::awaitable<bool> send(T v) {
    for (;;) {
      {
        detail::WakeGuard lock(m_);
        if (closed_) co_return false;
        if (q_.size() < cap_) {
          q_.push_back(std::move(v));
          lock.wake(readers_);
          co_return true;
        }
      }
      co_await detail::wait_until(m_, writers_, [this] { return closed_ || q_.size() < cap_; });
    }
  }

  // For plain threads.
  bool send_blocking(T v) {
    detail::WakeGuard lock(m_);
    writers_.cv.wait(lock.unique(), [this] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    lock.wake(readers_);
    return true;
  }

  std::optional<T> try_recv() {
    detail::WakeGuard lock(m_);
    return pop_locked(lock);
  }

  // The next item; nullopt once the channel is closed and drained.
  // Throws operation_aborted when cancelled (no item is lost then).
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        detail::WakeGuard lock(m_);
        if (auto v = pop_locked(lock)) co_return v;
        if (closed_) co_return std::nullopt;
      }
      co_await detail::wait_until(m_, readers_, [this] { return closed_ || !q_.empty(); });
    }
  }

  // What recv() would give now (an item, or none once closed and drained); nothing when it would
  // wait. With join_recv, the non-waiting form rt::Select uses.
  std::optional<std::optional<T>> poll_recv() {
    detail::WakeGuard lock(m_);
    if (auto v = pop_locked(lock)) return v;
    if (closed_) return std::optional<T>();
    return std::nullopt;
  }
  // Wakes `w` once poll_recv() may give something (at once if it may now).
  void join_recv(const detail::WakeRef& w) {
    detail::join_until(m_, readers_, w, [this] { return closed_ || !q_.empty(); });
  }

  // For plain threads.
  std::optional<T> recv_blocking() {
    detail::WakeGuard lock(m_);
    readers_.cv.wait(lock.unique(), [this] { return closed_ || !q_.empty(); });
    return pop_locked(lock);
  }

  // Refuses new items and wakes every waiting sender and receiver. Idempotent.
  void close() {
    detail::WakeGuard lock(m_);
    if (closed_) return;
    closed_ = true;
    lock.wake(readers_);
    lock.wake(writers_);
  }

  bool is_closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }
  // Returns once fewer than `n` items wait, or the channel is closed.
  asio::awaitable<void> wait_below(std::size_t n) {
    co_await detail::wait_until(m_, writers_, [this, n] { return closed_ || q_.size() < n; });
  }

 private:
  template <class V>
  SendResult try_push(V&& v) {
    detail::WakeGuard lock(m_);
    if (closed_) return SendResult::Closed;
    if (q_.size() >= cap_) return SendResult::Full;
    q_.push_back(std::forward<V>(v));
    lock.wake(readers_);
    return SendResult::Ok;
  }

  std::optional<T> pop_locked(detail::WakeGuard& lock) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    if (cap_ != kUnbounded) lock.wake(writers_);
    return v;
  }

  mutable std::mutex m_;
  std::deque<T> q_;
  const std::size_t cap_;
  bool closed_ = false;
  detail::Waiters readers_;
  detail::Waiters writers_;
};

}  // namespace tessary::rt
