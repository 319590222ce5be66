#pragma once
// The command-line modes that install, remove and stop the host service. Each is a straight
// sequence that stops at the first failing step; earlier steps are not undone.

#include <filesystem>

#include "app/service/service_control.h"
#include "base/error.h"

namespace tessary::app::service {

// Writes the machine's config.toml when missing, the unit, the polkit rule and (with autostart)
// the desktop start entry; then reloads the manager, sets the unit's enablement and starts it.
// Installing again updates everything in place.
Status install_service(ServiceHelpers& h);
// Stops and removes the unit, its rule and the start entry; config.toml stays.
Status uninstall_service(ServiceHelpers& h);
// Stops the unit and waits for the other processes of this executable.
Status stop_installed_service(ServiceHelpers& h);

// The modes as the command line runs them: root only, on this machine or on the tree named by
// TESSARY_ROOT.
Status install_mode();
Status uninstall_mode();
Status stop_service_mode();

}  // namespace tessary::app::service
