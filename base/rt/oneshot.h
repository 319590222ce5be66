#pragma once
// A single value from one sender to one receiver. A sender dropped without sending wakes the
// receiver with "closed" (nullopt), so a receiver can't wait forever for an answer nobody gives.
//
//   auto [tx, rx] = rt::OneShot<Answer>();

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/rt/waiters.h"

namespace tessary::rt {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
  Waiters waiters;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      finish();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotSender() { finish(); }

  // False when the receiver is gone or this sender was already used.
  bool send(T v) {
    if (!st_) return false;
    auto st = std::move(st_);
    detail::WakeGuard lock(st->m);
    st->sender_done = true;
    lock.wake(st->waiters);
    if (st->receiver_gone) return false;
    st->value.emplace(std::move(v));
    return true;
  }

  // The receiver was dropped: nobody wants the answer any more.
  bool receiver_gone() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return st_->receiver_gone;
  }

 private:
  void finish() {
    if (!st_) return;
    detail::WakeGuard lock(st_->m);
    st_->sender_done = true;
    lock.wake(st_->waiters);
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending (or it was taken already).
  // Throws operation_aborted when cancelled.
  asio::awaitable<std::optional<T>> recv() {
    if (!st_) co_return std::nullopt;
    auto st = st_;
    co_await detail::wait_until(st->m, st->waiters, [&] { return st->sender_done; });
    std::lock_guard lock(st->m);
    co_return take_locked(*st);
  }

  // What recv() would give now; nothing while the sender is still undecided.
  std::optional<std::optional<T>> poll_recv() {
    if (!st_) return std::optional<T>();
    std::lock_guard lock(st_->m);
    if (!st_->sender_done) return std::nullopt;
    return take_locked(*st_);
  }
  // Wakes `w` once poll_recv() gives something (at once if it does now).
  void join_recv(const detail::WakeRef& w) {
    if (!st_) {
      detail::wake(w);
      return;
    }
    auto* st = st_.get();
    detail::join_until(st->m, st->waiters, w, [st] { return st->sender_done; });
  }

  // For plain threads.
  std::optional<T> recv_blocking() {
    if (!st_) return std::nullopt;
    std::unique_lock lock(st_->m);
    st_->waiters.cv.wait(lock, [&] { return st_->sender_done; });
    return take_locked(*st_);
  }
  // nullopt on time-out too.
  template <class Rep, class Period>
  std::optional<T> recv_blocking(std::chrono::duration<Rep, Period> timeout) {
    if (!st_) return std::nullopt;
    std::unique_lock lock(st_->m);
    st_->waiters.cv.wait_for(lock, timeout, [&] { return st_->sender_done; });
    return take_locked(*st_);
  }

 private:
  static std::optional<T> take_locked(detail::OneShotState<T>& st) {
    std::optional<T> v;
    v.swap(st.value);
    return v;
  }
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->receiver_gone = true;
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
struct OneShot {
  OneShot() : OneShot(std::make_shared<detail::OneShotState<T>>()) {}
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;

 private:
  explicit OneShot(std::shared_ptr<detail::OneShotState<T>> st) : sender(st), receiver(st) {}
};

}  // namespace tessary::rt
