#pragma once
// The desktop application: its state and set-up, what it does when its windows come and go, and
// its exit. Its parts each have a file of their own: the mode switch with the host it drives and
// the console's identity (mode.h, host_control.h), the windows (windows.h) and the approval
// prompts (approvals.h), the commands the pages call (commands.h) and the console's listener
// (console_endpoint.h). The web-view windows live on the GTK main thread; the shell's tasks run
// on the asynchronous runtime and hand window work to the main thread.

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/host_control.h"
#include "app/shell/tray/tray.h"
#include "app/shell/webview/webview.h"
#include "app/state/host_shared.h"
#include "base/error.h"

namespace tessary::rt {
class Runtime;
}

namespace tessary::app::shell {
namespace tray {
class TrayApp;
}
class Commands;
class ConsoleEndpoint;
class ModeSwitch;
class Windows;

// What the shell needs of the installed service; the service's own module fills it in, tests
// script it. Empty members mean "no service on this machine".
struct ServiceOps {
  std::function<bool()> is_installed_copy;
  std::function<Status()> start_service;
  std::function<Status()> stop_service;
  // The pipe client's task body (runs until aborted); `exit_app` ends the application with 0.
  std::function<void(rt::TaskSet& tasks, state::HostShared status, std::shared_ptr<rt::Channel<service::ToAgent>> requests,
                     std::function<void()> exit_app)>
      spawn_pipe_client;
};

struct DesktopOptions {
  ServiceOps service;
  // Starts the in-process host; the real runner when empty.
  HostStarter start_host;
  // The private runtime directory (the process's own when empty).
  std::filesystem::path runtime_dir;
  // Where downloads go (the user's Downloads folder when empty).
  std::filesystem::path downloads_dir;
  // Command line with the program path first (the process's own when empty).
  std::vector<std::string> args;
  // Tests shorten the configuration watcher's period.
  std::chrono::milliseconds watch_period{3000};
  // An installed copy reads the machine's config.toml (called once, before anything reads it).
  std::function<void()> use_machine_config;
  // Makes the tray of an installed copy: the real back end's when empty, a fake in tests.
  std::function<Result<std::shared_ptr<tray::Tray>>(tray::TrayOptions)> make_tray;
};

class Desktop {
 public:
  Desktop(DesktopOptions opts);
  ~Desktop();
  Desktop(const Desktop&) = delete;

  // The whole desktop start: returns the process's exit code.
  int run();

  // Steps of `run`, apart for tests: whether this copy is installed and runs for quick support
  // (once); then the web views and the set-up; then `shell().run()`.
  void decide();
  Status start(const context::Context& ctx);

  // What follows is for a started Desktop.
  // The mode switch (main thread or any thread that isn't holding the host lock).
  void switch_mode(state::Mode mode);
  void show_console();
  void route_answer(std::uint64_t session_id, bool allow);
  // What the tray's actions use besides the above.
  void destroy_console();
  // Under the host lock: stops the running host and wipes the console identity.
  void drop_host_and_identity();
  Status copy_to_clipboard(const std::string& text);
  const ServiceOps& service() const { return opts_.service; }
  // Asks the application to end with `code` (0 from "quit" and the quick-support window).
  void exit_app(int code);

  webview::Shell& shell() { return *shell_; }
  // The tray (an installed copy without quick support), else null.
  const std::shared_ptr<tray::Tray>& tray() const { return tray_; }
  // The shell as the tray's actions see it.
  tray::TrayApp& tray_app();
  state::HostShared& status() { return status_; }
  bool installed() const { return installed_; }
  bool quick() const { return quick_; }
  bool has_host();
  std::optional<std::array<std::uint8_t, 32>> console_public_key();
  std::vector<std::filesystem::path> queued_dirs();

  // The commands offered to the pages (public for the fuzz target and tests).
  bool invoke(webview::Call& call);

 private:
  void on_window_event(std::string_view label, webview::WindowEvent e);
  void on_window_failed(std::string_view label, const Error& why, bool opened);
  // The console window has gone: back to Host mode (unless quitting), the windows' directories
  // removed.
  void console_gone();
  void report_setup_failure(const Error& e);
  void on_exit_requested(std::optional<int> code, bool* prevent);
  void on_exiting();
  std::shared_ptr<HostControl> start_in_process_host();
  std::shared_ptr<HostControl> start_service_host();
  Status build_tray();
  Status app_setup();

  DesktopOptions opts_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<rt::TaskSet> tasks_;
  std::unique_ptr<webview::Shell> shell_;
  state::HostShared status_;
  bool installed_ = false;
  bool quick_ = false;
  bool decided_ = false;
  std::filesystem::path runtime_dir_;
  std::atomic<bool> quitting_{false};

  std::unique_ptr<ModeSwitch> modes_;
  std::unique_ptr<ConsoleEndpoint> console_;
  std::unique_ptr<Windows> windows_;
  std::unique_ptr<Commands> commands_;

  std::jthread watcher_;

  class TrayBridge;
  std::unique_ptr<TrayBridge> tray_app_;
  std::shared_ptr<tray::Tray> tray_;
};

// The options of a real machine: systemd's service, its pipe client, the machine's config.
DesktopOptions system_desktop_options();

}  // namespace tessary::app::shell
