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
#include "app/config/lang.h"
#include "app/shell/quick.h"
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
  // Builds the tray of an installed copy (the tray module's); none when empty.
  std::function<Status(class Desktop&)> build_tray;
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
  void kick_all();
  void destroy_console();
  // Runs `fn` under the host lock with the running host, or null.
  void with_host(const std::function<void(HostControl*)>& fn);
  // Under the host lock: stops the running host and wipes the console identity.
  void drop_host_and_identity();
  Status copy_to_clipboard(const std::string& text);
  const ServiceOps& service() const { return opts_.service; }
  // Asks the application to end with `code` (0 from "quit" and the quick-support window).
  void exit_app(int code);

  webview::Shell& shell() { return *shell_; }
  state::HostShared& status() { return status_; }
  bool installed() const { return installed_; }
  bool quick() const { return quick_; }
  bool has_host();
  std::optional<std::array<std::uint8_t, 32>> console_public_key();
  std::vector<std::filesystem::path> queued_dirs();

  // The commands offered to the pages (public for the fuzz target and tests).
  bool invoke(webview::Call& call);

 private:
  void open_quick_window();
  void open_console_window();
  void open_approval_window(const state::Controller& request);
  void on_window_event(std::string_view label, webview::WindowEvent e);
  void on_exit_requested(std::optional<int> code, bool* prevent);
  void on_exiting();
  std::filesystem::path queue_webview_dir();
  webview::WindowSpec base_spec(std::string label, std::string page, std::string title, std::string init);
  void wipe_identity();
  std::unique_ptr<HostControl> start_in_process_host();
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
  std::unique_ptr<HostControl> host_;
  std::optional<config::ConsoleIdentity> console_identity_;

  std::mutex dir_mu_;  // held alone
  std::vector<std::filesystem::path> webview_dirs_;

  std::mutex console_mu_;
  std::unique_ptr<console::ConsoleListener> listener_;

  std::jthread watcher_;
};

// The options of a real machine: systemd's service, its pipe client, the machine's config.
DesktopOptions system_desktop_options();

// The titles of the windows in the current language.
std::string console_window_title(Lang lang);
std::string quick_window_title(Lang lang);
std::string approval_window_title(Lang lang);
// "window.__TESSARY_LANG__ = \"pt\";"
std::string lang_script(Lang lang);
// The approval page's request object.
nlohmann::json approval_request_json(const state::Controller& c);

}  // namespace tessary::app::shell
