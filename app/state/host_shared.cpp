/*
 * Compares and stores a relay state under one exclusive lock, so no other writer gets in between.
 */
#include "app/state/host_shared.h"

namespace tessary::app::state {

bool publish_host_server(HostShared& shared, const proto::ServerState& state) {
  return shared.modify([&](StatusView& v) {
    // Compared first: after the store the two would be equal.
    bool differs = !(v.host.server == state);
    v.host.server = state;
    return differs;
  });
}

bool publish_console_server(HostShared& shared, const proto::ServerState& state) {
  return shared.modify([&](StatusView& v) {
    bool differs = !(v.console_server == state);
    v.console_server = state;
    return differs;
  });
}

}  // namespace tessary::app::state
