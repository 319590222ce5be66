#pragma once
// Starting the engine's relay link with the usual back-off and timers, for callers that need
// not see the back-off's types (server_link.h has the form that takes them).

#include <functional>

#include "link/controller/engine.h"

namespace tessary::link {

void start_server_link(ControllerHandle& handle, std::function<void(const proto::ServerState&)> on_state);

}  // namespace tessary::link
