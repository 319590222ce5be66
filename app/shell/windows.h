#pragma once
// The shell's windows: the ground every one of them stands on (a web-view data directory of its
// own, queued for removal; the language script), the console window and the quick-support
// window with the snapshots it is sent. The approval prompts are approvals.h's.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/config/lang.h"
#include "app/shell/webview/webview.h"
#include "app/state/host_shared.h"
#include "base/error.h"

namespace tessary::app::shell {

inline constexpr std::string_view kConsoleLabel = "main";
inline constexpr std::string_view kQuickLabel = "quick";

// "window.__TESSARY_LANG__ = \"pt\";"
std::string lang_script(Lang lang);
std::string quick_window_title(Lang lang);
// The warning for a console that couldn't be made; the mode is left as it is.
void console_window_failed(const Error& why);

class Windows {
 public:
  // `runtime_dir` is where the windows' data directories go.
  Windows(webview::Shell& shell, std::filesystem::path runtime_dir);
  Windows(const Windows&) = delete;

  webview::Shell& shell() { return shell_; }
  // A window's settings on the shared ground, its data directory queued for removal already.
  webview::WindowSpec spec(std::string label, std::string page, std::string title, std::string init);

  // On the main thread; a failure is the framework's.
  Status open_quick();
  // On the main thread: brings the console to the front, or has it built.
  void show_console();
  void destroy_console();

  // Every directory queued so far, also those of windows still open; the list is left empty.
  std::vector<std::filesystem::path> take_dirs();
  std::vector<std::filesystem::path> queued_dirs();

 private:
  void open_console();

  webview::Shell& shell_;
  const std::filesystem::path runtime_dir_;
  std::mutex dir_mu_;  // held alone
  std::vector<std::filesystem::path> dirs_;
};

// Sends the quick-support window the host status's snapshot whenever the snapshot changes.
// `windows` outlives the task.
asio::awaitable<void> quick_status_loop(Windows* windows, state::HostShared status, state::HostShared::Receiver rx);

}  // namespace tessary::app::shell
