#include "base/rt/waiters.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/rt/wait.h"

namespace tessary::rt::detail {

using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

struct WaitNode {
  std::mutex m;
  std::optional<WakeHandler> handler;  // empty once woken or cancelled
  asio::any_io_executor work;          // keeps the waiter's context running while it waits
};

namespace {

// Completes the node's handler once, on the waiter's own executor; later calls do nothing.
void complete(WaitNode& node, boost::system::error_code ec) {
  std::optional<WakeHandler> handler;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(node.m);
    if (!node.handler) return;
    handler.swap(node.handler);
    ex = std::move(node.work);
  }
  // Deferred, not posted: from a thread of the runtime the waiter then runs on this thread as
  // soon as the waker's handler returns, instead of paying to wake a sleeping worker for it.
  // The waker is usually about to wait itself; from any other thread this is a plain post.
  asio::defer(ex, [h = std::move(*handler), ec]() mutable {
    // Runs on the waiter's executor, where its cancellation slot may be touched.
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  });
}

// Installed in the waiter's cancellation slot. It holds the node weakly: the node belongs to
// the owner's list and may be gone (woken, owner destroyed) by the time cancellation comes.
struct CancelWait {
  std::weak_ptr<WaitNode> node;
  void operator()(asio::cancellation_type_t type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    if (auto n = node.lock()) complete(*n, asio::error::operation_aborted);
  }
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

// The wake-ups issued on this thread while it holds a WakeMutex, delivered when it holds none.
struct HeldWakes {
  int held = 0;
  std::vector<std::shared_ptr<WaitNode>> pending;
};
thread_local HeldWakes held_wakes;

// Wakes now, or, while this thread holds a WakeMutex, once it holds none.
void deliver(std::vector<std::shared_ptr<WaitNode>>& nodes) {
  if (held_wakes.held > 0) {
    held_wakes.pending.insert(held_wakes.pending.end(), nodes.begin(), nodes.end());
  } else {
    for (auto& n : nodes) complete(*n, {});
  }
  nodes.clear();
}

}  // namespace

Waiters::Waiters() = default;
Waiters::~Waiters() = default;

void Waiters::add(std::shared_ptr<WaitNode> node) {
  // Drop nodes whose waiters were cancelled so the list stays as short as the live waiters.
  std::erase_if(nodes_, [](const std::shared_ptr<WaitNode>& n) {
    std::lock_guard lock(n->m);
    return !n->handler;
  });
  nodes_.push_back(std::move(node));
}

void Waiters::wake_all() {
  if (!nodes_.empty()) deliver(nodes_);
  cv.notify_all();
}

void WakeGuard::wake(Waiters& w) {
  if (woken_.empty()) {
    woken_.swap(w.nodes_);
  } else {
    woken_.insert(woken_.end(), w.nodes_.begin(), w.nodes_.end());
    w.nodes_.clear();
  }
  w.cv.notify_all();
}

WakeGuard::~WakeGuard() {
  lock_.unlock();
  if (!woken_.empty()) deliver(woken_);
}

// Outside the unnamed namespace: a coroutine frame with a member of a type without linkage
// warns.
template <class Mutex>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the mutex's and the list's owner across the wait
asio::awaitable<void> wait_ready_on(Mutex& m, Waiters& waiters, Ready ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&m, &waiters, ready](auto handler) {
        std::unique_lock lock(m);
        if (ready()) {
          lock.unlock();
          auto ex = asio::get_associated_executor(handler);
          asio::defer(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
          return;
        }
        waiters.add(make_wait_node(std::move(handler)));
      },
      asio::use_awaitable);
}

void join(std::mutex& m, Waiters& waiters, const WakeRef& w, Ready ready) {
  {
    std::lock_guard lock(m);
    if (!ready()) {
      waiters.add(w.node);
      return;
    }
  }
  complete(*w.node, {});
}

void wake(const WakeRef& w) { complete(*w.node, {}); }

// Named, with linkage: a coroutine frame holding a type without linkage warns.
struct JoinedInit {
  void (*arm)(void*, const WakeRef&);
  void* ctx;
  template <class Handler>
  void operator()(Handler handler) const {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    WakeRef w{make_wait_node(std::move(handler)), std::move(ex)};
    arm(ctx, w);
  }
};

asio::awaitable<boost::system::error_code> wait_joined(void (*arm)(void*, const WakeRef&), void* ctx) {
  std::tuple<boost::system::error_code> r =
      co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(boost::system::error_code)>(
          JoinedInit{arm, ctx}, asio::as_tuple(asio::use_awaitable));
  co_return std::get<0>(r);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the mutex's and the list's owner across the wait
asio::awaitable<void> wait_ready(std::mutex& m, Waiters& waiters, Ready ready) {
  co_await wait_ready_on(m, waiters, ready);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the mutex's and the list's owner across the wait
asio::awaitable<void> wait_ready(WakeMutex& m, Waiters& waiters, Ready ready) {
  co_await wait_ready_on(m, waiters, ready);
}

}  // namespace tessary::rt::detail

namespace tessary::rt {

void WakeMutex::lock() {
  m_.lock();
  ++detail::held_wakes.held;
}

bool WakeMutex::try_lock() {
  if (!m_.try_lock()) return false;
  ++detail::held_wakes.held;
  return true;
}

void WakeMutex::unlock() {
  m_.unlock();
  auto& h = detail::held_wakes;
  if (--h.held > 0 || h.pending.empty()) return;
  // Taken out first: a waiter destroyed here may lock a WakeMutex again and wake others.
  auto woken = std::move(h.pending);
  h.pending.clear();
  for (auto& n : woken) detail::complete(*n, {});
}

}  // namespace tessary::rt
