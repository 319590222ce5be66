#pragma once
// What the transport benchmarks share.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/runtime.h"

namespace tessary::link::bench {

// Runs `aw` on a strand of the runtime and waits for its value on this thread.
template <class T>
T on_strand(rt::Runtime& rt, boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(aw), boost::asio::use_future).get();
}

}  // namespace tessary::link::bench
