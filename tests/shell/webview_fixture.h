#pragma once
// What the web-view tests share: one private Xvfb for the test binary (GTK opens its display
// once per process), a small asset table built at run time, and a bounded pump of the GTK loop.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/assets.h"
#include "app/context/context.h"
#include "app/shell/webview/webview.h"

namespace tessary::testing {

// Brotli-compressed files behind an AssetTable; the table points into this object.
class TestAssets {
 public:
  explicit TestAssets(std::map<std::string, std::string> files);
  const app::context::AssetTable& table() const { return table_; }
  const app::context::Context& context() const { return ctx_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::vector<std::uint8_t>> streams_;
  std::vector<app::context::AssetFile> files_;
  app::context::AssetTable table_;
  app::context::Context ctx_;
};

// Starts Xvfb (1920x1080) once and points DISPLAY at it; the empty text when it runs, else why
// it could not start (tests skip with it). The server is stopped by its pid at exit.
std::string ensure_display();

// This test binary again, running the one case `test` ("Suite.Name") with `env` set over our
// environment; the caller stops it by its pid. With `own_pid_namespace` it is the first process
// of a PID namespace of its own (pid 1 there; what it starts ends with it), or -1 with errno
// set when no namespace can be made here (that takes CAP_SYS_ADMIN).
pid_t start_this_binary(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
                        bool own_pid_namespace = false);
// True while `pid` runs: a zombie that nobody reaps (a process that isn't our child) does not.
bool runs(pid_t pid);

// The processes whose parent is this one and whose command line has `word`.
std::vector<pid_t> children_named(std::string_view word);
// Stops the browser among them whose command line has `word` (its whole process group) and sends
// its window `label` more events than its pipe's bound lets wait (128 MiB): the window's pipe
// ends as a failure, told from the main loop. False unless exactly one such browser runs.
bool overfill_stopped_browser(app::shell::webview::Shell& shell, const std::string& label, std::string_view word);

// Iterates the default main context until `done` or `limit`; returns `done()`.
// The default bound only catches hangs: a busy machine may take many seconds over a page.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
void pump_for(std::chrono::milliseconds d);

// A top-level window as the X server and the window manager see it, read by its X11 id: the
// same reading for both engines' windows (the shell's `x11_window`).
struct XWindowInfo {
  int width = 0, height = 0;      // the window itself
  int frame_x = 0, frame_y = 0;   // its frame on the screen, the manager's decorations included
  int frame_width = 0, frame_height = 0;
  std::string title;              // _NET_WM_NAME
  bool decorated = true;          // no _MOTIF_WM_HINTS asking for no decorations
  bool fixed_size = false;        // WM_NORMAL_HINTS with equal minimum and maximum
  std::vector<std::string> state; // _NET_WM_STATE's atoms, e.g. "_NET_WM_STATE_ABOVE"
  bool has(std::string_view s) const;
};
std::optional<XWindowInfo> x_window_info(unsigned long xid);
// The process that made a window (_NET_WM_PID; 0 when unknown), and the top-level windows of a
// process that have a window type, as a window manager would list them.
long x_window_pid(unsigned long xid);
std::vector<unsigned long> x_windows_of(long pid);
// A close request as a window manager sends it (WM_DELETE_WINDOW).
void x_close(unsigned long xid);
// The window's pixels as RGB rows; saved as a PNG at `save_as` when given.
struct XShot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};
std::optional<XShot> x_screenshot(unsigned long xid, const std::string& save_as = {});

}  // namespace tessary::testing
