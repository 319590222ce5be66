#pragma once
// Waking coroutines that wait for a change of state guarded by a mutex. Internal to the QUIC layer.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::link::quic::detail {

namespace asio = boost::asio;

// One waiting operation. A wake before the wait is kept, so no wake is lost; the completion is
// always posted, never run inside wake(), so waking under a lock is safe.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void wake() { ch_.try_send(boost::system::error_code{}); }
  // False when the wait was cancelled.
  asio::awaitable<bool> wait() {
    auto [ec] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// The operations waiting on one condition; guarded by the owner's mutex.
class WaitList {
 public:
  void add(const std::shared_ptr<Waiter>& w) {
    if (std::find(list_.begin(), list_.end(), w) == list_.end()) list_.push_back(w);
  }
  void remove(const Waiter* w) {
    std::erase_if(list_, [&](const auto& p) { return p.get() == w; });
  }
  void wake_all() {
    for (auto& w : list_) w->wake();
    list_.clear();
  }

 private:
  std::vector<std::shared_ptr<Waiter>> list_;
};

// Runs `check` under `mu` until it yields a value, sleeping on `list` between tries; a cancelled
// wait gives `on_cancel()`.
template <class T, class Check, class OnCancel>
asio::awaitable<T> wait_until(std::mutex& mu, WaitList& list, Check check, OnCancel on_cancel) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (std::optional<T> r = check()) {
        if (w) list.remove(w.get());
        co_return std::move(*r);
      }
      if (!w) w = std::make_shared<Waiter>(ex);
      list.add(w);
    }
    if (!co_await w->wait()) {
      std::lock_guard lk(mu);
      list.remove(w.get());
      co_return on_cancel();
    }
  }
}

}  // namespace tessary::link::quic::detail
