#pragma once
// The service's body: it tells the service manager it runs, keeps one agent on the console's
// X session while it runs, and takes the agent down when the manager asks it to stop.

#include <functional>
#include <memory>
#include <string>

#include "app/os/service_manager.h"
#include "app/service/supervisor.h"

namespace tessary::app::service {

// `apply_autostart` brings the unit's enablement and the start entry in line with config.toml
// at every start.
void service_main(os::ServiceControl& control, SessionSource& sessions, AgentLauncher& launcher,
                  const std::function<Status(bool)>& apply_autostart = {});

// The agent as a child process of the service: this executable with --agent on the session's
// display, a clean environment, its stop event and the service's pid on its command line, and
// the session's tray socket and the host lock (in `run_dir`) handed over by name. Made at the
// service's start, it first sweeps the agents' cookie copies that a killed service left there.
std::unique_ptr<AgentLauncher> process_agent_launcher(std::string executable, std::string run_dir);

}  // namespace tessary::app::service
