#pragma once
// Process entry: the first command-line argument alone chooses the mode.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessary::app {

namespace os {
class ServiceControl;
class ServiceDispatcher;
}

enum class Mode { Desktop, Agent, Service, Install, Uninstall, StopService };

// Exact, case-sensitive: by byte length first, then the bytes.
Mode select_mode(std::span<const std::string> args);

// The service's name with the service manager.
inline constexpr std::string_view kServiceName = "Corvantis";

// What each mode runs once `run` has chosen it and set up its logging.
struct ModeEntries {
  std::function<int()> desktop;
  std::function<int(std::span<const std::string> args)> agent;
  std::function<void(os::ServiceControl&)> service_main;
  std::function<Status()> install;
  std::function<Status()> uninstall;
  std::function<Status()> stop_service;
};

// The entries of this build.
ModeEntries default_entries();

// The command line without the program name (from /proc/self/cmdline).
std::vector<std::string> command_line_args();

// Chooses the mode, sets up logging and runs it; returns the process's exit code.
int run_mode(std::vector<std::string> args, const ModeEntries& entries, os::ServiceDispatcher& dispatcher);
// What the entry function calls.
int run();

// A maintenance switch: 0 when `work` succeeds; otherwise "{switch} failed: {error}" and a line
// feed on standard error, and 1.
int run_maintenance(std::string_view switch_as_passed, const std::function<Status()>& work);
// The desktop mode: the desktop application's module, loaded from beside the executable and
// run. One that can't be loaded ends the mode with exit code 1 and a line naming the module on
// standard error; nothing else happens.
int run_desktop();
// The service mode: 0 once the service has stopped, 1 when the process was not started by the
// service manager.
int run_service(os::ServiceDispatcher& dispatcher, const std::function<void(os::ServiceControl&)>& service_main);

}  // namespace tessary::app
