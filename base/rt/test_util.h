#pragma once
// Runs a coroutine on a Runtime and waits for it from the test thread. The guard only catches
// hangs: a test that needs it has failed.

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/runtime.h"
#include "tests/fixtures/wait.h"

namespace tessary::rt::testing {

// Long enough for a machine eight times slower than ours under load; a passing test never waits it out.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> aw, std::source_location where = std::source_location::current()) {
  return tessary::testing::get_within(asio::co_spawn(asio::make_strand(rt.executor()), std::move(aw), asio::use_future),
                                      kHangGuard, "a coroutine run on the runtime", where);
}

// Polls `cond` until it holds; false after the guard.
template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tessary::rt::testing
