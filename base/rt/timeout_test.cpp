// Timed waits on a multi-threaded runtime whose outcome is decided at the last moment: the wait's
// wake-up, the time running out and the caller's cancellation all arriving together, from other
// threads, many times over.
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/rt/cancel.h"
#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/test_util.h"
#include "base/rt/timeout.h"
#include "base/rt/wait.h"

namespace tessary::rt {
namespace {

using namespace std::chrono_literals;
using testing::run_on;

// Tokens handed out under a WakeMutex from plain threads, the way the QUIC layer wakes its
// waiters from its library's callbacks.
struct TokenGate {
  WakeMutex mu;
  WaitList list;
  int tokens = 0;

  void give() {
    std::lock_guard lk(mu);
    ++tokens;
    list.wake_all();
  }
  int left() {
    std::lock_guard lk(mu);
    return tokens;
  }
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the gate
asio::awaitable<bool> take_token(TokenGate& g) {
  co_return co_await wait_for<bool>(g.mu, g.list, [&g]() -> std::optional<bool> {
    if (g.tokens == 0) return std::nullopt;
    --g.tokens;
    return true;
  });
}

// How a waiter bounds its wait.
enum class Bound { Timeout, NestedTimeouts, Or };

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the gate
asio::awaitable<bool> take_token_within(TokenGate& g, std::chrono::microseconds limit) {
  co_return (co_await with_timeout(limit, take_token(g))).value_or(false);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the gate
asio::awaitable<bool> bounded_take(TokenGate& g, Bound how, std::chrono::microseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  switch (how) {
    case Bound::Timeout:
      co_return (co_await with_timeout(limit, take_token(g))).value_or(false);
    case Bound::NestedTimeouts:
      co_return (co_await with_timeout(limit, take_token_within(g, limit * 3))).value_or(false);
    case Bound::Or: {
      asio::steady_timer t(co_await asio::this_coro::executor, limit);
      auto r = co_await (take_token(g) || t.async_wait(asio::use_awaitable));
      co_return r.index() == 0 && std::get<0>(r);
    }
  }
  co_return false;
}

// Takes tokens with short bounds until `stop`; counts what it took.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the test owns all three until the task set is done
asio::awaitable<void> keep_taking(TokenGate& g, Bound how, std::atomic<int>& taken, std::atomic<bool>& stop,
                                  unsigned seed) {
  std::minstd_rand rng(seed);
  while (!stop) {
    auto limit = std::chrono::microseconds(20 + rng() % 400);
    if (co_await bounded_take(g, how, limit)) ++taken;
  }
}

// Nothing is resumed twice or after its end, and with a time-out every token handed out is taken
// once or still there: a wait that lost the race to its time-out or to its caller's cancellation
// took nothing. (An `||` drops the result of a branch that finished after the other won.)
TEST(Timeout, WaitsRacingTheirTimeoutsAndCancellationLoseNothing) {
  for (Bound how : {Bound::Timeout, Bound::NestedTimeouts, Bound::Or}) {
    SCOPED_TRACE(static_cast<int>(how));
    Runtime rt({.workers = 4});
    TokenGate gate;
    std::atomic<int> given{0}, taken{0};
    for (int round = 0; round < 10; ++round) {
      std::atomic<bool> stop{false};
      TaskSet tasks(rt.executor());
      for (unsigned i = 0; i < 6; ++i) tasks.spawn(keep_taking(gate, how, taken, stop, round * 16 + i));
      std::vector<std::thread> givers;
      for (unsigned i = 0; i < 2; ++i) {
        givers.emplace_back([&, seed = round * 16 + 8 + i] {
          std::minstd_rand rng(seed);
          for (int k = 0; k < 100; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            gate.give();
            ++given;
          }
        });
      }
      for (auto& t : givers) t.join();
      // Half the rounds end by cancelling the takers mid-wait, the others let them finish.
      if (round % 2 == 0) {
        tasks.abort_all();
      } else {
        stop = true;
      }
      run_on(rt, tasks.wait());
    }
    if (how != Bound::Or) {
      EXPECT_EQ(taken + gate.left(), given.load());
    }
    EXPECT_GT(taken.load(), 0);
  }
}

}  // namespace
}  // namespace tessary::rt
