#pragma once
// Owning ends of a Channel: the channel closes when its last Sender is dropped (the receiver
// drains what is queued, then sees the end) or when its Receiver is dropped (senders see
// Closed, and what was queued is released at once). A WeakSender reaches the channel without
// keeping it open.
//
//   auto [tx, rx] = rt::channel<Frame>(64);

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/rt/channel.h"

namespace tessary::rt {

namespace detail {
template <class T>
struct ChannelShared {
  explicit ChannelShared(std::size_t cap) : ch(cap) {}
  Channel<T> ch;
  std::atomic<std::size_t> senders{1};
};
}  // namespace detail

template <class T>
class WeakSender;
template <class T>
class Receiver;
template <class T>
class Sender;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) st_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return st_ != nullptr; }
  SendResult try_send(T&& v) const { return st_->ch.try_send(std::move(v)); }
  SendResult try_send(const T& v) const { return st_->ch.try_send(v); }
  SendResult force_send(T v) const { return st_->ch.force_send(std::move(v)); }
  asio::awaitable<bool> send(T v) const { return st_->ch.send(std::move(v)); }
  bool send_blocking(T v) const { return st_->ch.send_blocking(std::move(v)); }
  bool is_closed() const { return st_->ch.is_closed(); }
  // Drops this handle now (the channel closes if it was the last one).
  void reset() {
    release();
    st_.reset();
  }

 private:
  template <class U>
  friend class WeakSender;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelShared<T>> st) : st_(std::move(st)) {}
  void release() {
    if (st_ && st_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) st_->ch.close();
  }
  std::shared_ptr<detail::ChannelShared<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  explicit operator bool() const { return st_ != nullptr; }
  // The next item; nullopt once every sender is gone and the queue is drained.
  asio::awaitable<std::optional<T>> recv() { return st_->ch.recv(); }
  std::optional<T> try_recv() { return st_->ch.try_recv(); }
  std::optional<std::optional<T>> poll_recv() { return st_->ch.poll_recv(); }
  void join_recv(const detail::WakeRef& w) { st_->ch.join_recv(w); }
  std::optional<T> recv_blocking() { return st_->ch.recv_blocking(); }
  std::size_t size() const { return st_->ch.size(); }
  bool is_closed() const { return st_->ch.is_closed(); }
  // Drops the receiving end now.
  void reset() {
    release();
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelShared<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    st_->ch.close();
    // Queued items go now, not when the last sender happens to leave: a queued stream is
    // stopped, a queued frame freed.
    while (st_->ch.try_recv()) {
    }
  }
  std::shared_ptr<detail::ChannelShared<T>> st_;
};

template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(const Sender<T>& s) : st_(s.st_) {}
  // A sender while some other sender still keeps the channel open; never reopens it.
  std::optional<Sender<T>> lock() const {
    auto st = st_.lock();
    if (!st) return std::nullopt;
    std::size_t n = st->senders.load(std::memory_order_relaxed);
    do {
      if (n == 0) return std::nullopt;
    } while (!st->senders.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return Sender<T>(std::move(st));
  }

 private:
  std::weak_ptr<detail::ChannelShared<T>> st_;
};

// A channel of `capacity` items (or kUnbounded) and its two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelShared<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tessary::rt
