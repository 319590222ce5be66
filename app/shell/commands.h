#pragma once
// The commands the pages call: one table of names, each entry reading its arguments and handing
// the work to the part of the shell that does it. A call is answered exactly once, before
// invoke returns or later by a task on the runtime.

#include "app/shell/webview/webview.h"
#include "app/state/host_shared.h"

namespace tessary::rt {
class Runtime;
}

namespace tessary::app::shell {
namespace tray {
class TrayApp;
}
class ModeSwitch;
class ConsoleEndpoint;

// What the commands reach; all of it outlives the Commands.
struct CommandTargets {
  rt::Runtime& runtime;
  webview::Shell& shell;
  state::HostShared status;
  ModeSwitch& modes;
  ConsoleEndpoint& console;
  tray::TrayApp& tray;
};

class Commands {
 public:
  explicit Commands(CommandTargets targets) : t_(std::move(targets)) {}

  // False for a name that isn't one of ours (the framework answers it).
  bool invoke(webview::Call& call);

 private:
  struct Entry;
  static const Entry kTable[];

  void console_url(webview::Call& call);
  void set_language(webview::Call& call);
  void devices_load(webview::Call& call);
  void devices_save(webview::Call& call);
  void quick_status(webview::Call& call);
  void clipboard_text(webview::Call& call);
  void set_fullscreen(webview::Call& call);
  void window_fullscreen(webview::Call& call);
  void switch_to_host(webview::Call& call);
  void answer_request(webview::Call& call);
  void quick_disconnect(webview::Call& call);

  CommandTargets t_;
};

}  // namespace tessary::app::shell
