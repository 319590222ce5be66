#pragma once
// What Channel, Watch, OneShot and TaskSet share: a list of suspended coroutines (and a
// condition variable for plain threads) that the owner wakes after changing its state under
// its own mutex. Woken waiters re-check the state; nothing is handed over in the wake-up itself,
// so a cancelled or late waiter can never lose a value.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>


#include "base/rt/asio.h"

namespace tessary::rt::detail {

using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

struct WaitNode {
  std::mutex m;
  std::optional<WakeHandler> handler;  // empty once woken or cancelled
  asio::any_io_executor work;          // keeps the waiter's context running while it waits
};

// Completes the node's handler once, on the waiter's own executor; later calls do nothing.
void complete(WaitNode& node, boost::system::error_code ec);

// Installed in the waiter's cancellation slot. It holds the node weakly: the node belongs to
// the owner's list and may be gone (woken, owner destroyed) by the time cancellation comes.
struct CancelWait {
  std::weak_ptr<WaitNode> node;
  void operator()(asio::cancellation_type_t type) const;
};

class Waiters {
 public:
  // Both are called with the owner's mutex held.
  void add(std::shared_ptr<WaitNode> node);
  void wake_all();

  std::condition_variable cv;  // plain threads wait on it with the owner's mutex

 private:
  std::vector<std::shared_ptr<WaitNode>> nodes_;
};

template <class Handler>
std::shared_ptr<WaitNode> make_wait_node(Handler&& handler) {
  auto node = std::make_shared<WaitNode>();
  node->work = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                            asio::execution::outstanding_work.tracked);
  node->handler.emplace(std::forward<Handler>(handler));
  // The type-erased handler bridges the waiter's slot to a slot of its own; ours goes there,
  // since replacing the bridge in the original slot would destroy the state it lives in.
  auto slot = node->handler->get_cancellation_slot();
  if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{node});
  return node;
}

// Suspends the calling coroutine until `ready()` holds; `ready` is evaluated with `m` held.
// Throws boost::system::system_error (operation_aborted) when the coroutine is cancelled.
// The caller re-checks its state afterwards: it is woken on every change, not only when ready.
template <class Pred>
asio::awaitable<void> wait_until(std::mutex& m, Waiters& waiters, Pred ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&m, &waiters, &ready](auto handler) {
        std::unique_lock lock(m);
        if (ready()) {
          lock.unlock();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
          return;
        }
        waiters.add(make_wait_node(std::move(handler)));
      },
      asio::use_awaitable);
}

}  // namespace tessary::rt::detail
