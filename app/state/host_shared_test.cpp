/*
 * Checks the shared status from its initial value to waking blocked readers. Most checks poll with
 * a 0ms timeout, which tells whether a notified change is pending without blocking. The last test
 * instead waits for real, in a coroutine and in a plain thread, so a lost wake would show as a
 * hang.
 */
#include "app/state/host_shared.h"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tessary::app::state {
namespace {

using namespace std::chrono_literals;
using proto::Problem;
using proto::ServerState;

TEST(HostShared, StartsWithTheInitialView) {
  auto shared = new_host_shared();
  auto v = shared.snapshot();
  EXPECT_EQ(v.host.server, ServerState::connecting());
  EXPECT_FALSE(v.host.code);
  EXPECT_FALSE(v.host.pairing);
  EXPECT_FALSE(v.host.pairing_locked);
  EXPECT_EQ(v.host.paired, 0u);
  EXPECT_TRUE(v.host.controllers.empty());
  EXPECT_TRUE(v.host.requests.empty());
  EXPECT_EQ(v.console_server, ServerState::connecting());
  // No value at all, which differs from a ServiceLink with its flags false.
  EXPECT_FALSE(v.service);
  EXPECT_EQ(v.mode, Mode::Host);
}

TEST(HostShared, ReceiversSeeOnlyNotifiedChangesAfterTheySubscribed) {
  auto shared = new_host_shared();
  shared.modify_and_notify([](StatusView& v) { v.host.code = 1; });
  HostShared copy = shared;  // copies share one value
  auto r = copy.subscribe();
  EXPECT_FALSE(r.wait_changed(0ms));  // what came before counts as seen

  // A change nobody needs to hear about is kept but wakes nobody.
  EXPECT_FALSE(shared.modify([](StatusView& v) {
    v.host.paired = 3;
    return false;
  }));
  EXPECT_FALSE(r.wait_changed(0ms));
  EXPECT_EQ(copy.snapshot().host.paired, 3u);

  // Two notified changes before the reader looks: one wake, the latest value.
  shared.modify_and_notify([](StatusView& v) { v.host.code = 2; });
  shared.modify_and_notify([](StatusView& v) { v.host.code = 3; });
  // From a seen version n, the two changes lead to n+2. This wait stores n+2 as seen, so the one
  // below finds nothing new.
  EXPECT_TRUE(r.wait_changed(0ms));
  EXPECT_EQ(copy.read([](const StatusView& v) { return v.host.code; }), 3u);
  EXPECT_FALSE(r.wait_changed(0ms));
}

TEST(HostShared, RelayStatesWakeOnlyWhenTheyDiffer) {
  auto shared = new_host_shared();
  auto r = shared.subscribe();
  // Equal to the initial state, so modify returns false and wakes nobody.
  EXPECT_FALSE(publish_host_server(shared, ServerState::connecting()));
  EXPECT_FALSE(r.wait_changed(0ms));
  EXPECT_TRUE(publish_host_server(shared, ServerState::disconnected(Problem::server_lost("a"))));
  EXPECT_FALSE(publish_host_server(shared, ServerState::disconnected(Problem::server_lost("a"))));
  // Only the problem's text differs from the state before, and that is enough to count as a
  // change.
  EXPECT_TRUE(publish_host_server(shared, ServerState::disconnected(Problem::server_lost("b"))));
  EXPECT_TRUE(r.wait_changed(0ms));
  EXPECT_TRUE(publish_console_server(shared, ServerState::connected()));
  auto v = shared.snapshot();
  EXPECT_EQ(v.console_server, ServerState::connected());
  // Publishing the console's state left the host's as it was.
  EXPECT_EQ(v.host.server, ServerState::disconnected(Problem::server_lost("b")));
}

TEST(HostShared, CoroutineAndThreadReadersWake) {
  auto shared = new_host_shared();
  asio::io_context io;
  std::atomic<int> seen{0};
  // Subscribed before the change, as is thread_reader: a reader that starts waiting late finds a
  // newer version and returns at once.
  auto r = shared.subscribe();
  asio::co_spawn(
      io,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure; io runs and its threads join in this scope
      [&, r]() mutable -> asio::awaitable<void> {
        co_await r.changed();
        seen = shared.read([](const StatusView& v) { return static_cast<int>(v.mode); });
      },
      asio::detached);
  auto thread_reader = shared.subscribe();
  std::thread t([&] { thread_reader.wait_changed(); });
  std::thread runner([&] { io.run(); });
  // Gives both readers time to block first, so that the wake itself is tried; the result doesn't
  // depend on it.
  std::this_thread::sleep_for(20ms);
  shared.modify_and_notify([](StatusView& v) { v.mode = Mode::Controller; });
  // run() returns when the coroutine, its only work, has ended.
  runner.join();
  t.join();
  // Still 0 if the coroutine never got past its wait; 1 is Mode::Controller as a number.
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace tessary::app::state
