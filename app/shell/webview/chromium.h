#pragma once
// The Chromium engine's own pieces: a window's record, and what is set on the browser's
// top-level X11 window from our process (what DevTools can't set). No Xlib here: it defines
// `Status` as a macro.

#include <sys/types.h>

#include <array>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/webview/browser_process.h"
#include "app/shell/webview/chromium_downloads.h"
#include "app/shell/webview/devtools_pipe.h"
#include "app/shell/webview/engine.h"

struct _XDisplay;

namespace tessary::app::shell::webview {

class ChromiumShell;

struct ChromiumWin : WinBase {
  ChromiumShell* shell = nullptr;
  std::uint64_t serial = 0;  // tells a window from a later one of the same label
  WindowSpec spec;
  std::unique_ptr<BrowserProcess> browser;
  std::unique_ptr<DevToolsPipe> pipe;
  bool pipe_gone = false;  // the browser's pipe ended before the window's page opened
  guint finder = 0;
  std::string target_id, session;
  int window_id = 0;   // the browser's id of the window
  bool ready = false;  // the bridge is set up: documents are served
  unsigned long xid = 0;
  std::map<int, nlohmann::json> contexts;  // execution context id -> its description
  std::optional<std::pair<std::string, std::string>> foreign;  // test hook: url, html
  std::string foreign_url;  // the test hook's document, left where it is once shown
  std::string main_url;     // the URL of the document the top frame shows
  bool above = false;       // the manager reported keep-above
  guint dialog_watch = 0;   // looks for the browser's own Save dialog while a download may wait on it
  std::set<unsigned long> dialogs_asked;  // dialogs asked to close that were still up at the last look
  BrowserDownloads downloads;
};

// The browser's top-level X11 window, found by its process and a window type, and what the
// program wants of it: no decorations, a fixed or minimum size, kept above, focus, the title.
// Errors about a window that has just gone are ignored.
class X11Windows {
 public:
  X11Windows();  // on GDK's display; does nothing without an X11 one
  bool usable() const { return dpy_ != nullptr; }
  // Looks for the window of `w.pid`; when found, remembers it in `w.xid`, watches it and applies
  // the program's wishes. True when there is nothing more to look for.
  bool find(ChromiumWin& w);
  // Asks the dialogs that a download can wait on to close: the browser's own (its Save dialog)
  // and another process's transient for the window (a file-chooser portal's), but never a
  // chooser the page opened (a file to send), told by its title. How many were asked for the
  // first time.
  int close_dialogs(ChromiumWin& w);
  void apply_title(ChromiumWin& w);
  void size_hints(ChromiumWin& w, bool resizable);
  void activate(ChromiumWin& w);
  // The window manager moves the window from where the pointer is.
  void start_dragging(ChromiumWin& w);
  bool is_active(const ChromiumWin& w);
  std::pair<unsigned, unsigned> inner_size(const ChromiumWin& w);
  // An event of GDK's filter: the window it concerns (0 when none).
  static unsigned long window_of(const void* xevent);
  // Keeps the window as the program wants it as the browser and the manager change it; a new
  // size is returned to be told to the page.
  std::optional<std::pair<int, int>> on_event(ChromiumWin& w, const void* xevent);

 private:
  unsigned long atom(const char* name);
  struct Typed {
    unsigned long window, type;
    pid_t pid;
  };
  std::vector<Typed> typed_windows();
  void client_message(unsigned long win, unsigned long type, std::array<long, 5> data);
  bool wm_running();
  void apply(ChromiumWin& w);
  void undecorate(ChromiumWin& w);
  void keep_above(ChromiumWin& w);

  _XDisplay* dpy_ = nullptr;
};

}  // namespace tessary::app::shell::webview
