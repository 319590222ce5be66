#pragma once
// What the tray's menu items and icon clicks do. The shell implements TrayApp over its own
// state (windows, the host lock, the running host); the actions decide what to ask of it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/config/lang.h"
#include "app/shell/tray/tray.h"
#include "app/state/host_shared.h"
#include "base/error.h"

namespace tessary::link::host {
enum class HostCommand : std::uint8_t;
}
namespace tessary::app::service {
struct ToAgent;
}

namespace tessary::app::shell::tray {

inline constexpr const char* kTrayActionsLog = "tessary_lib";

// The host this process drives, as seen under the application's host lock.
struct RunningHost {
  enum class Kind { InProcess, Service } kind = Kind::InProcess;
  // In-process: the runner's command channel (never waits) and the gate's operations, which
  // write config.toml and so run on a thread of their own.
  std::function<void(link::host::HostCommand)> command;
  std::function<void()> new_pairing_code;
  std::function<void()> forget_all_paired;
  // Behind the service: send_to_agent (a closed channel drops the request).
  std::function<void(const service::ToAgent&)> to_agent;
};

class TrayApp {
 public:
  virtual ~TrayApp() = default;
  virtual bool installed() const = 0;
  virtual state::HostShared& status() = 0;
  virtual void switch_mode(state::Mode mode) = 0;
  // Shows, unminimises and focuses the window "main", or has it built.
  virtual void show_console() = 0;
  // Destroys the window "main" when it exists.
  virtual void destroy_console() = 0;
  // Runs `fn` under the host lock with the running host, or with null when there is none.
  virtual void with_host(const std::function<void(const RunningHost*)>& fn) = 0;
  // Under the host lock: drops the running host, wipes and clears the console identity.
  virtual void drop_host_and_identity() = 0;
  // Asks the event loop to end the process with `code`.
  virtual void exit(int code) = 0;
  // Stops the installed service: a service that isn't installed or isn't running is success.
  virtual Status stop_service() = 0;
  // Starts it: one already running is success; one not installed is an error.
  virtual Status start_service() = 0;
  virtual Status copy_to_clipboard(const std::string& text) = 0;
};

// Unknown ids, and known ids in another letter case, do nothing.
void on_tray_action(TrayApp& app, std::string_view id);
// Left-button release in Controller mode shows the console; every other event is ignored.
void on_tray_icon_event(TrayApp& app, const TrayIconEvent& event);
void switch_language(TrayApp& app, Lang lang);
// The tray's handlers for `app`: menu items to on_tray_action, icon clicks to on_tray_icon_event.
TrayEvents tray_events(TrayApp& app);
// Logs a failure; blocks, so callers on the main thread run it on a thread of its own. `app`
// must outlive the threads the actions start (the shell's lives as long as the process).
void ui_start_service(TrayApp& app);

}  // namespace tessary::app::shell::tray
