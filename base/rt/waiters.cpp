#include "base/rt/waiters.h"

#include <algorithm>

#include <boost/asio/error.hpp>

namespace tessary::rt::detail {

void complete(WaitNode& node, boost::system::error_code ec) {
  std::optional<WakeHandler> handler;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(node.m);
    if (!node.handler) return;
    handler.swap(node.handler);
    ex = std::move(node.work);
  }
  asio::post(ex, [h = std::move(*handler), ec]() mutable {
    // Runs on the waiter's executor, where its cancellation slot may be touched.
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  });
}

void CancelWait::operator()(asio::cancellation_type_t type) const {
  if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
               asio::cancellation_type::total)) == asio::cancellation_type::none)
    return;
  if (auto n = node.lock()) complete(*n, asio::error::operation_aborted);
}

void Waiters::add(std::shared_ptr<WaitNode> node) {
  // Drop nodes whose waiters were cancelled so the list stays as short as the live waiters.
  std::erase_if(nodes_, [](const std::shared_ptr<WaitNode>& n) {
    std::lock_guard lock(n->m);
    return !n->handler;
  });
  nodes_.push_back(std::move(node));
}

void Waiters::wake_all() {
  if (!nodes_.empty()) {
    for (auto& n : nodes_) complete(*n, {});
    nodes_.clear();
  }
  cv.notify_all();
}

}  // namespace tessary::rt::detail
