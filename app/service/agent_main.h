#pragma once
// The agent: the host engine on the console's display, started by the service. It holds the
// machine's host lock, hosts through the relay, serves its console user's tray over the pipe
// the service handed it, and ends when the service asks or is gone.

#include <span>
#include <string>

namespace tessary::app::service {

inline constexpr const char* kAgentLog = "tessary_lib::winsvc::agent";

// The --agent mode; its exit code.
int agent_main(std::span<const std::string> args);

}  // namespace tessary::app::service
