/*
 * Puts the host service on a machine, takes it off or stops it, by writing system files and
 * driving the unit manager through ServiceHelpers. The *_mode functions check for root, build the
 * helpers and hand them to the matching function, so the sequences themselves work on whatever
 * environment the helpers carry. Order matters: unit files are written or removed before the
 * manager reloads, and the config is read before the steps that depend on autostart.
 */
#include "app/service/maintenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/config/config.h"
#include "app/config/settings.h"
#include "app/shell/module.h"
#include "base/log.h"

namespace tessary::app::service {
namespace fs = std::filesystem;
namespace {

// A file that is already gone counts as removed, so an uninstall that stopped halfway can be run
// again.
Status remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(Error::os("unlink", errno).context(p.string()));
  return {};
}

Status machine_config(const MachinePaths& paths) {
  fs::path dir = paths.config_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::os("create_dir_all", ec.value()).context(dir.string()));
  // Every user's desktop application reads the machine's file.
  if (::chmod(dir.c_str(), 0755) != 0) return fail(Error::os("chmod", errno).context(dir.string()));
  // Set before the default config is written here and before install_service loads the config.
  config::set_machine_config_dir(dir);
  return config::write_default_config();
}

Status need_root() {
  if (::geteuid() != 0) return fail("it must run as root (sudo)");
  return {};
}

}  // namespace

Status install_service(ServiceHelpers& h) {
  const auto& env = h.env();
  const MachinePaths& paths = env.paths;
  if (env.executable.empty()) return fail("can't find this program's own path");
  // The installed copy's desktop application is the module beside the executable: without it
  // the service would run and every desktop start would fail.
  const fs::path module = fs::path(env.executable).parent_path() / shell::kDesktopModuleFile;
  std::error_code ec;
  if (!fs::is_regular_file(module, ec))
    return fail(Error(fmt::format("can't find the desktop module beside this program ({})", module.string())));
  if (auto s = machine_config(paths); !s) return fail(std::move(s.error()).context("can't create config.toml"));
  // Read after machine_config, so a setting kept from an earlier install decides both the start
  // entry and the unit's enablement.
  const bool autostart = config::load_config().autostart;

  if (auto s = write_machine_file(paths.unit_file(), unit_file_text(env.executable)); !s)
    return fail(std::move(s.error()).context("can't write the unit"));
  if (auto s = write_machine_file(paths.polkit_rule(), polkit_rule_text()); !s)
    return fail(std::move(s.error()).context("can't write the polkit rule"));
  if (auto s = h.set_autostart(autostart); !s) return s;
  if (auto s = env.units->reload(); !s) return s;
  if (auto s = env.units->set_enabled(kUnitName, autostart); !s) return s;
  // Started whatever autostart says: with autostart off the unit is disabled for later boots but
  // still runs now.
  if (auto s = env.units->start_unit(kUnitName); !s) return s;
  TLOG_INFO(kHelperLog, "the Tessary service is installed and running ({}, autostart {})", env.executable,
            autostart ? "on" : "off");
  return {};
}

Status uninstall_service(ServiceHelpers& h) {
  const auto& env = h.env();
  const MachinePaths& paths = env.paths;
  auto state = env.units->unit_state(kUnitName);
  if (!state) return fail(std::move(state.error()));
  if (*state) {
    // A failed stop is only logged, and the removal goes on; stop_installed_service returns the
    // same failure instead.
    if (auto s = h.stop_service_and_wait(); !s) TLOG_WARN(kHelperLog, "{}", s.error());
    if (auto s = env.units->set_enabled(kUnitName, false); !s) return s;
    if (auto s = remove_file(paths.unit_file()); !s) return s;
    if (auto s = remove_file(paths.polkit_rule()); !s) return s;
    // The manager reloads once the unit file is gone, so that it drops its loaded definition.
    if (auto s = env.units->reload(); !s) return s;
    TLOG_INFO(kHelperLog, "the Tessary service is removed");
  } else if (auto s = remove_file(paths.polkit_rule()); !s) {
    return s;
  }
  // Reached with or without an installed unit, so a start entry left behind on its own is cleared
  // too.
  if (auto s = h.set_autostart(false); !s) return s;
  h.wait_for_other_processes();
  return {};
}

Status stop_installed_service(ServiceHelpers& h) {
  auto state = h.env().units->unit_state(kUnitName);
  if (!state) return fail(std::move(state.error()));
  if (*state) {
    if (auto s = h.stop_service_and_wait(); !s) return s;
  }
  // Other processes of this executable can run without an installed unit, so the wait isn't tied
  // to the unit's state.
  h.wait_for_other_processes();
  return {};
}

Status install_mode() {
  // Checked before the helpers are built, so a caller without root rights changes nothing.
  if (auto s = need_root(); !s) return s;
  auto h = system_service_helpers();
  return install_service(h);
}

Status uninstall_mode() {
  if (auto s = need_root(); !s) return s;
  auto h = system_service_helpers();
  return uninstall_service(h);
}

Status stop_service_mode() {
  if (auto s = need_root(); !s) return s;
  auto h = system_service_helpers();
  return stop_installed_service(h);
}

}  // namespace tessary::app::service
