#pragma once
// The one installed service of this program, managed from outside: start it, stop it and wait,
// probe it with the console's session, switch autostart (the unit's enablement and the desktop
// start entry every user gets at sign-in), and tell whether this executable is the installed
// one. Every call blocks and keeps nothing between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/os/unit_manager.h"
#include "app/service/service_state.h"
#include "base/error.h"

namespace tessary::app::service {

inline constexpr std::string_view kUnitName = "corvantis.service";
inline constexpr std::string_view kHelperLog = "tessary_lib::winsvc";
inline constexpr std::string_view kNotInstalled = "the Tessary service isn't installed";

// Where an installation puts its files, all under `root` ("/" on a real machine).
struct MachinePaths {
  std::filesystem::path root = "/";
  std::filesystem::path unit_file() const { return root / "etc/systemd/system/corvantis.service"; }
  std::filesystem::path polkit_rule() const { return root / "etc/polkit-1/rules.d/50-corvantis.rules"; }
  std::filesystem::path autostart_entry() const { return root / "etc/xdg/autostart/corvantis.desktop"; }
  std::filesystem::path config_dir() const { return root / "var/lib/tessary"; }
};

// Both files name the same file (device and inode); false when either can't be reached.
bool same_binary(const std::filesystem::path& a, const std::filesystem::path& b);

// The active state of a unit as the desktop application shows it; nullopt is a missing unit.
HostServiceState state_of_unit(const std::optional<std::string>& active_state);

// Writes a file others read (0644; its folders 0755) through a temporary sibling and a rename.
Status write_machine_file(const std::filesystem::path& path, std::string_view text);

// The unit's text running `executable` with --service.
std::string unit_file_text(std::string_view executable);
// The desktop start entry that runs `executable` without arguments at every sign-in.
std::string autostart_entry_text(std::string_view executable);
// The rule that lets the people at the computer start and stop the unit.
std::string polkit_rule_text();

class ServiceHelpers {
 public:
  using Clock = std::chrono::steady_clock;
  struct Env {
    std::shared_ptr<os::UnitManager> units;
    MachinePaths paths;
    std::string executable;  // this process's executable
    std::function<std::optional<std::uint32_t>()> console_session;
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Other running processes of this executable (wait_for_other_processes); by default /proc.
    std::function<std::size_t()> other_processes;
  };
  explicit ServiceHelpers(Env env);

  // Already running counts as started; a missing unit is "the Tessary service isn't installed".
  Status start_service();
  // Stops the unit and waits for it to stand still, 20 s at most.
  Status stop_service_and_wait();
  // Never fails: every failure reads as Missing.
  ServiceProbe probe_service();
  // Writes or removes the desktop start entry.
  Status set_autostart(bool on);
  // The unit's enablement, then the start entry; a missing unit is an error.
  Status apply_autostart(bool on);
  // apply_autostart, then the `autostart` key of config.toml.
  Status set_autostart_job(bool on);
  // Returns once no other process of this executable runs, or after about 8 s.
  void wait_for_other_processes();
  // The installed unit runs this very executable; logs and gives false on any failure.
  bool is_installed_copy();

  const Env& env() const { return env_; }

 private:
  Env env_;
};

// The tree an installation writes to: "/", or $TESSARY_ROOT when set (a private tree for tests).
std::filesystem::path machine_root();

// The installed copy's config.toml is the machine's (under machine_root()); TESSARY_CONFIG still
// wins. The service, the agent and an installed desktop application call this once at start.
void use_machine_config();

// The helpers as this machine has them: systemd on the system bus, this executable, logind's
// console session, the real clock, the files under machine_root().
ServiceHelpers system_service_helpers();

// This process's executable (after an upgrade replaced the file, the path it was started from).
std::string own_executable();

// Other processes, not this one, whose image is `executable` (by file, or by path when an
// upgrade deleted the file they run), or whose image can't be read though its name matches.
std::size_t count_other_processes(const std::string& executable);

// What the desktop application calls, on the real machine.
inline bool is_installed_copy() { return system_service_helpers().is_installed_copy(); }
inline Status start_service() { return system_service_helpers().start_service(); }
inline Status stop_service() { return system_service_helpers().stop_service_and_wait(); }
// The pipe client's probe: one set of helpers for the probe's life, so that its calls share
// their connection to the service manager.
inline std::function<ServiceProbe()> system_service_probe() {
  return [h = std::make_shared<ServiceHelpers>(system_service_helpers())] { return h->probe_service(); };
}
inline Status set_autostart_job(bool on) { return system_service_helpers().set_autostart_job(on); }

}  // namespace tessary::app::service
