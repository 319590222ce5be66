#pragma once
// rt::TaskSet::spawn starts a task under the set's lock, and from a runtime thread the task may
// run inline up to its first suspension: a task that spawned into the set, or ended, right
// there would re-enter it. The session layer's tasks suspend first, so each starts on its own
// strand once spawn has returned.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::link {

inline boost::asio::awaitable<void> yield_first() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace tessary::link
