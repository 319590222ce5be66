/*
 * Runs HostSharedStatus against a real shared value, looking at it from both sides: a subscriber
 * tells which writes wake a watcher, and snapshots tell what the lists hold afterwards. No other
 * thread takes part, so a zero wait is enough to see whether a write woke the subscriber.
 */
#include "app/host/status/status_link.h"

#include <gtest/gtest.h>

namespace tessary::app::host {
namespace {

using namespace std::chrono_literals;

link::host::ControllerEntry entry(std::uint64_t id, std::string name) {
  link::host::ControllerEntry e;
  e.session_id = id;
  e.peer.name = std::move(name);
  e.safety = "123 456";
  return e;
}

TEST(HostSharedStatus, ServerStateWakesOnlyOnChangeWhileListsAlwaysWake) {
  auto shared = state::new_host_shared();
  HostSharedStatus status(shared);
  auto rx = shared.subscribe();

  status.publish_server_state(proto::ServerState::connecting());  // the initial value
  EXPECT_FALSE(rx.wait_changed(0ms));
  status.publish_server_state(proto::ServerState::connected());
  EXPECT_TRUE(rx.wait_changed(0ms));

  status.remove_controller(99);  // nothing to remove, still wakes
  EXPECT_TRUE(rx.wait_changed(0ms));
}

TEST(HostSharedStatus, RequestsAreReplacedPerSessionAndControllersRemovedBySession) {
  auto shared = state::new_host_shared();
  HostSharedStatus status(shared);

  status.add_request(entry(1, "a"));
  status.add_request(entry(2, "b"));
  // The second request of session 1 must push out the first and go behind session 2, hence the
  // order checked below.
  status.add_request(entry(1, "a again"));
  auto v = shared.snapshot().host;
  ASSERT_EQ(v.requests.size(), 2u);
  EXPECT_EQ(v.requests[0].session_id, 2u);
  EXPECT_EQ(v.requests[1].peer.name, "a again");

  status.publish_controller(entry(3, "c"));
  status.publish_controller(entry(4, "d"));
  // Controllers aren't replaced, so session 3 now stands twice and one removal has to take out
  // both entries, leaving session 4.
  status.publish_controller(entry(3, "c twice"));
  status.remove_controller(3);
  v = shared.snapshot().host;
  ASSERT_EQ(v.controllers.size(), 1u);
  EXPECT_EQ(v.controllers[0].session_id, 4u);

  status.set_code(123456);
  EXPECT_EQ(shared.snapshot().host.code, 123456u);
}

}  // namespace
}  // namespace tessary::app::host
