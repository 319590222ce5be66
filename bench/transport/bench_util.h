#pragma once
// What the transport benchmarks share.

#include <algorithm>
#include <utility>
#include <vector>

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

// Empty input gives 0.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace tessary::link::bench
