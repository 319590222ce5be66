/*
 * Puts together the settings for the console and quick-support windows and feeds the latter its
 * status. Both start from spec(), which gives each a new data directory and records it under
 * dir_mu_, then set their own sizes. The status loop hands its text to the GTK main thread through
 * post.
 */
#include "app/shell/windows.h"

#include "app/shell/ephemeral.h"
#include "app/shell/quick.h"
#include "app/shell/tray/menu.h"
#include "app/shell/webview/script.h"
#include "base/log.h"

namespace tessary::app::shell {

std::string lang_script(Lang lang) {
  return "window.__TESSARY_LANG__ = " + webview::script_string(lang == Lang::En ? "en" : "pt") + ";";
}

std::string quick_window_title(Lang lang) {
  return lang == Lang::En ? "Corvantis \u00b7 Quick support" : "Corvantis \u00b7 Suporte r\u00e1pido";
}

void console_window_failed(const Error& why) { TLOG_WARN("tessary_lib::console", "can't open the console: {}", why); }

Windows::Windows(webview::Shell& shell, std::filesystem::path runtime_dir)
    : shell_(shell), runtime_dir_(std::move(runtime_dir)) {}

webview::WindowSpec Windows::spec(std::string label, std::string page, std::string title, std::string init) {
  webview::WindowSpec s;
  s.label = std::move(label);
  s.page = std::move(page);
  s.title = std::move(title);
  s.init_script = std::move(init);
  s.data_dir = new_webview_data_dir(runtime_dir_);
  // Recorded before the window is opened, so a failed open still leaves its directory in the list.
  // The lock covers the list, not the making of the directory.
  std::lock_guard l(dir_mu_);
  dirs_.push_back(s.data_dir);
  return s;
}

Status Windows::open_quick() {
  Lang lang = lang_or_system();
  auto s = spec(std::string(kQuickLabel), "index.html#quick", quick_window_title(lang), lang_script(lang));
  s.width = 440;
  s.height = 560;
  s.resizable = false;
  s.maximizable = false;
  return shell_.open(s);
}

void Windows::show_console() {
  if (shell_.exists(kConsoleLabel)) {
    (void)shell_.unminimize(kConsoleLabel);
    (void)shell_.show(kConsoleLabel);
    (void)shell_.focus(kConsoleLabel);
    return;
  }
  shell_.post([this] { open_console(); });
}

void Windows::open_console() {
  Lang lang = lang_or_system();
  auto s = spec(std::string(kConsoleLabel), "index.html", tray::console_window_title(lang), lang_script(lang));
  s.width = 1360;
  s.height = 860;
  s.min_width = 820;
  s.min_height = 560;
  s.decorated = false;
  if (auto r = shell_.open(s); !r) return console_window_failed(r.error());
  (void)shell_.focus(kConsoleLabel);
}

void Windows::destroy_console() { shell_.destroy(kConsoleLabel); }

std::vector<std::filesystem::path> Windows::take_dirs() {
  std::vector<std::filesystem::path> out;
  std::lock_guard l(dir_mu_);
  // Swapping under the lock gives each queued directory to one caller.
  out.swap(dirs_);
  return out;
}

std::vector<std::filesystem::path> Windows::queued_dirs() {
  std::lock_guard l(dir_mu_);
  return dirs_;
}

asio::awaitable<void> quick_status_loop(Windows* windows, state::HostShared status, state::HostShared::Receiver rx) {
  std::optional<QuickStatus> last;
  for (;;) {
    QuickStatus q = status.read([](const state::StatusView& v) { return quick_status_snapshot(v); });
    // The first round sends because last is empty; a later wake with an equal snapshot sends
    // nothing.
    if (!last || *last != q) {
      std::string text;
      write_quick_status_json(text, q);
      webview::Shell& shell = windows->shell();
      // The job holds its own copy of text, since it may run after this round has ended.
      shell.post([&shell, text] { shell.emit_text_to(kQuickLabel, "quick-status", text); });
      last = std::move(q);
    }
    // A change notified after the read above is still unseen by rx, so this completes at once.
    co_await rx.changed();
  }
}

}  // namespace tessary::app::shell
