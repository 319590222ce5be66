#pragma once
// The system's service manager seen from outside a service: load, start and stop one unit,
// reload the unit files, read what a unit runs, and switch whether it starts at boot. The calls
// share one connection to the manager, kept between them and made again when it broke.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessary::app::os {

class UnitManager {
 public:
  virtual ~UnitManager() = default;
  // The unit's activity ("active", "activating", "deactivating", "inactive", "failed", ...)
  // after the manager loaded it; nullopt when the manager finds no unit of that name.
  virtual Result<std::optional<std::string>> unit_state(std::string_view unit) = 0;
  virtual Status start_unit(std::string_view unit) = 0;
  virtual Status stop_unit(std::string_view unit) = 0;
  // Reads the unit files again, after they were written or removed.
  virtual Status reload() = 0;
  // The program the unit's first ExecStart runs; nullopt when the unit isn't there or runs
  // nothing.
  virtual Result<std::optional<std::string>> exec_start(std::string_view unit) = 0;
  // Whether the unit starts at boot: `systemctl enable|disable` on the tree under `root`.
  virtual Status set_enabled(std::string_view unit, bool on) = 0;
};

// systemd over the system bus (DBUS_SYSTEM_BUS_ADDRESS when set); enablement by systemctl on
// the tree under `root` ("/" for this machine).
std::unique_ptr<UnitManager> systemd_unit_manager(std::filesystem::path root = "/");

}  // namespace tessary::app::os
