#pragma once
// The desktop application: its state, set-up, windows (console, quick support, approvals), the
// commands its pages call, the mode switch and the exit. The web-view windows live on the GTK
// main thread; the shell's tasks run on the asynchronous runtime and hand window work to the
// main thread.

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config/console_store.h"
#include "app/config/devices.h"
#include "app/config/lang.h"
#include "app/shell/quick.h"
#include "app/shell/tray/tray.h"
#include "app/shell/webview/webview.h"
#include "app/state/host_shared.h"
#include "base/error.h"

namespace tessary::rt {
class Runtime;
class TaskSet;
template <class T>
class Channel;
}  // namespace tessary::rt

namespace tessary::app::service {
struct ToAgent;
}
namespace tessary::app::console {
class ConsoleListener;
}

namespace tessary::app::shell {
namespace tray {
struct RunningHost;
class TrayApp;
}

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

// The host this process drives: in this process, or the service reached through its pipe.
struct HostControl {
  virtual ~HostControl() = default;
  virtual void kick_all() = 0;
  virtual void new_code() = 0;
  virtual void answer(std::uint64_t session_id, bool allow) = 0;
  virtual void new_pairing_code() = 0;
  virtual void forget_paired() = 0;
  // Service only: the agent's channel (null for a host in this process).
  virtual std::shared_ptr<rt::Channel<service::ToAgent>> to_agent() { return nullptr; }
};
// What the tray's actions see of `host`. The jobs they run on threads of their own hold `host`.
tray::RunningHost running_host_of(const std::shared_ptr<HostControl>& host);
using HostStarter = std::function<std::unique_ptr<HostControl>(state::HostShared status)>;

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
  Status open_quick_window();
  void open_console_window();
  void open_approval_window(const state::Controller& request);
  void on_window_event(std::string_view label, webview::WindowEvent e);
  void on_window_failed(std::string_view label, const Error& why);
  void report_setup_failure(const Error& e);
  void on_exit_requested(std::optional<int> code, bool* prevent);
  void on_exiting();
  std::filesystem::path queue_webview_dir();
  webview::WindowSpec base_spec(std::string label, std::string page, std::string title, std::string init);
  void wipe_identity();
  // Under the host lock: whether the agent's status lines arrive (false without a service).
  bool agent_connected_locked();
  // Under the host lock: hands the agent what it couldn't get while it was away.
  void send_unsent_locked();
  std::shared_ptr<HostControl> start_in_process_host();
  Status build_tray();
  Status app_setup();
  std::string console_url_blocking(bool* ok);
  friend struct DesktopTasks;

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

  std::mutex host_mu_;  // before the status view's lock
  std::shared_ptr<HostControl> host_;
  std::optional<config::ConsoleIdentity> console_identity_;
  // What the agent should have stored but couldn't get while its pipe was down: the newest
  // devices list (plain, prepared when sent) and console identity (protected). Sent as soon as
  // the agent's status arrives again.
  std::optional<std::vector<config::Device>> unsent_devices_;
  std::optional<std::string> unsent_identity_;

  std::mutex dir_mu_;  // held alone
  std::vector<std::filesystem::path> webview_dirs_;

  std::mutex console_mu_;
  std::unique_ptr<console::ConsoleListener> listener_;

  std::jthread watcher_;

  class TrayBridge;
  std::unique_ptr<TrayBridge> tray_app_;
  std::shared_ptr<tray::Tray> tray_;
};

// The options of a real machine: systemd's service, its pipe client, the machine's config.
DesktopOptions system_desktop_options();

// The titles of the windows in the current language (the console's is the tray's).
std::string quick_window_title(Lang lang);
std::string approval_window_title(Lang lang);
// "window.__TESSARY_LANG__ = \"pt\";"
std::string lang_script(Lang lang);
// The approval page's request object.
std::string approval_request_json(const state::Controller& c);

}  // namespace tessary::app::shell
