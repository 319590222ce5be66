#pragma once
// The service's body: it tells the service manager it runs, keeps one agent on the console's
// X session while it runs, and takes the agent down when the manager asks it to stop.

#include <memory>
#include <string>

#include "app/os/service_manager.h"
#include "app/service/supervisor.h"

namespace tessary::app::service {

void service_main(os::ServiceControl& control, SessionSource& sessions, AgentLauncher& launcher);

// The agent as a child process of the service: this executable with --agent on the session's
// display, a clean environment, and its stop event and the service's pid on its command line.
std::unique_ptr<AgentLauncher> process_agent_launcher(std::string executable);

}  // namespace tessary::app::service
