#pragma once
// The program's web-view windows, with the GTK main loop as the program's loop: one window per
// label, each with an ephemeral web context of its own, pages served from the asset table at the
// program's origin (page_origin()),
// calls from the page answered once ({ok} or {err}), events pushed into the page, and every
// navigation away from the program's origin refused. Everything here runs on the GTK main
// thread except `post`, `request_exit` and answering a call, which any thread may use.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tessary::app::context {
struct Context;
}

namespace tessary::app::shell::webview {

struct WindowSpec {
  std::string label;
  std::string page = "index.html";  // path under the program's origin, with its fragment
  std::string title;
  int width = 800, height = 600;  // inner size, logical pixels
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorated = true;
  bool always_on_top = false;
  bool focused = true;
  // Runs in the top frame at document start, after __TESSARY_WINDOW__ is set.
  std::string init_script;
  // The web context's own directory (made 0700 if missing); empty: none.
  std::filesystem::path data_dir;
};

// One call from a page. Answer it once through `reply`; a call dropped unanswered is rejected.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void ok(std::string json) = 0;
  virtual void err(std::string json) = 0;
  void ok(const nlohmann::json& v) { ok(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); }
  void err(const nlohmann::json& v) { err(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); }
};

struct Call {
  std::string cmd;
  nlohmann::json args;  // an object
  std::string label;    // the calling window
  std::shared_ptr<Reply> reply;
};

enum class WindowEvent { CloseRequested, Destroyed };

struct Handlers {
  // The program's commands; returns false for a name it doesn't know (then the layer answers
  // with its own unknown-command error). Called on the main thread.
  std::function<bool(Call&)> invoke;
  // Every window's close requests and destructions, by label.
  std::function<void(std::string_view label, WindowEvent)> window_event;
  // A window that `open` accepted but that couldn't be made after all (its browser ended before
  // the window's page opened) or whose browser was ended for breaking its pipe's bounds: it is
  // gone, told neither as closed nor as destroyed. `opened` says whether its page had opened,
  // so that a window its user had in front of them can end as one they closed.
  std::function<void(std::string_view label, const Error& why, bool opened)> window_failed;
  // An exit request: `code` is empty when the last window closed; set `*prevent` to refuse.
  std::function<void(std::optional<int> code, bool* prevent)> exit_requested;
  // The last thing the loop does before `run` returns.
  std::function<void()> exiting;
  // Where downloads go; the user's Downloads folder when empty.
  std::function<std::filesystem::path()> downloads_dir;
};

class Shell {
 public:
  // Initialises GTK; fails with a clear error when there is no display. The engine is Chromium
  // (a browser process per window, driven over its DevTools pipe), or WebKitGTK when the
  // environment's TESSARY_WEBVIEW is "webkit" or when there is no chromium on PATH (a warning).
  static Result<std::unique_ptr<Shell>> create(const context::Context& ctx, Handlers handlers);
  virtual ~Shell() = default;

  virtual Status open(const WindowSpec& spec) = 0;
  virtual bool exists(std::string_view label) const = 0;
  // Destroys without a close request; an unknown label does nothing.
  virtual void destroy(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status set_fullscreen(std::string_view label, bool on) = 0;
  virtual Status set_resizable(std::string_view label, bool on) = 0;
  virtual Status set_title(std::string_view label, const std::string& title) = 0;
  virtual Result<bool> is_fullscreen(std::string_view label) const = 0;
  // Whether the program wants the window resizable (a window in full screen takes it when
  // full screen ends).
  virtual Result<bool> is_resizable(std::string_view label) const = 0;
  virtual std::vector<std::string> labels() const = 0;
  // The origin every page is served from: tessary://app (WebKitGTK) or https://tessary.localhost.
  virtual std::string_view page_origin() const = 0;
  // Dispatches `event` with `payload` in the window's page.
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  // The same with the payload as JSON text, whose members reach the page in the order written
  // (a parsed value would sort them). A back end that can't splice text loses only the order.
  virtual void emit_text_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    emit_to(label, event, nlohmann::json::parse(payload_json, nullptr, false));
  }

  // Runs `job` on the main thread (queued, also when called there). False once the loop ended.
  virtual bool post(std::function<void()> job) = 0;
  // Asks the loop to end with `code` (any thread); the exit handlers run first.
  virtual void request_exit(int code) = 0;
  // Runs the loop on this (the main) thread; returns the exit code.
  virtual int run() = 0;

  // Test hooks: the native window (a GtkWindow with WebKitGTK, null with Chromium), its
  // top-level X11 window (0 while there is none yet), and a document loaded at another origin
  // past the lock.
  virtual void* native_window(std::string_view label) const = 0;
  virtual unsigned long x11_window(std::string_view label) const = 0;
  virtual Status load_foreign_for_test(std::string_view label, std::string_view html, std::string_view base) = 0;
  // Runs `body` as an async function in the page and gives its awaited result as JSON text.
  virtual void run_for_test(std::string_view label, std::string_view body,
                            std::function<void(Result<std::string>)> done) = 0;
  // Sends a DevTools command to the window's page and gives its result as JSON text (Chromium;
  // the other engine fails it).
  virtual void devtools_for_test(std::string_view label, std::string_view method, const nlohmann::json& params,
                                 std::function<void(Result<std::string>)> done) {
    (void)label, (void)method, (void)params;
    done((fail("no DevTools in this engine")));
  }
  // Variables set over the program's own for the browsers of the windows opened from now on
  // (Chromium; the other engine starts no process of its own): a test gives them a desktop's bus
  // and name without changing the environment that the program's threads read.
  virtual void set_browser_environment_for_test(std::vector<std::pair<std::string, std::string>> env) {
    (void)env;
  }
};

}  // namespace tessary::app::shell::webview
