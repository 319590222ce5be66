#pragma once
// What the two engines share: the windows by label with the state the program asks about, the
// loop and its exit, posting to the main thread, the page's calls from the moment they are read
// (checked, dispatched to the program or to the framework's own commands), events into the
// page, and the windows' directories (downloads: downloads.h). An engine supplies how a script reaches a
// page and how a window operation is carried out; everything here runs on the GTK main thread.

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context/context.h"
#include "app/shell/webview/owned_fd.h"
#include "app/shell/webview/posted.h"
#include "app/shell/webview/script.h"
#include "app/shell/webview/webview.h"

namespace tessary::app::shell::webview {

inline constexpr std::string_view kWebviewLog = "tessary_lib::webview";
inline constexpr std::string_view kCloseRequestedEvent = "tessary://close-requested";
inline constexpr std::string_view kResizedEvent = "tessary://resize";

// A page's call as it arrived: an object {cmd, args}. Checked here; nullopt with the refusal
// already answered when it is not one.
struct PageCall {
  std::string cmd;
  nlohmann::json args;
};
std::optional<PageCall> read_page_call(const nlohmann::json& msg, Reply& reply);

// A call's answer, given at most once; an engine says how it reaches the page. Dropped
// unanswered, the page's promise is rejected instead of hanging: the engine's destructor calls
// `settle` (the base's can't, its engine's part being gone by then).
class OnceReply : public Reply {
 public:
  void ok(std::string json) override {
    if (!answered_.exchange(true)) send("{\"ok\":" + json + "}");
  }
  void err(std::string json) override {
    if (!answered_.exchange(true)) send("{\"err\":" + json + "}");
  }
  using Reply::err;
  using Reply::ok;

 protected:
  // Any thread; `text` is {"ok":…} or {"err":…}.
  virtual void send(std::string text) = 0;
  void settle() {
    if (!answered_.exchange(true)) send(R"({"err":"the call was dropped"})");
  }

 private:
  std::atomic<bool> answered_{false};
};

// The per-window state both engines keep.
struct WinBase {
  std::string label;
  std::set<std::string, std::less<>> listened;
  bool fullscreen = false;               // as the window system reported it
  std::optional<bool> fullscreen_asked;  // asked for, not yet reported
  // What the program asked for. In full screen the window stays resizable for the window
  // system (docs/shell.md); the wish takes effect when full screen ends.
  bool resizable = true;
  bool maximized = false, minimized = false;
  bool decorated = true;
  std::string title;
  int last_w = 0, last_h = 0;
  // A request the window system hasn't confirmed yet counts, so that asking right after setting
  // answers what was set.
  bool wants_fullscreen() const { return fullscreen_asked.value_or(fullscreen); }
};

template <class W>
class EngineShell : public Shell {
 public:
  bool exists(std::string_view label) const override { return find(label) != nullptr; }
  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    for (const auto& [l, w] : wins_) out.push_back(l);
    return out;
  }
  Result<bool> is_fullscreen(std::string_view label) const override {
    const W* w = find(label);
    if (!w) return (fail("the window is gone"));
    return w->wants_fullscreen();
  }
  Result<bool> is_resizable(std::string_view label) const override {
    const W* w = find(label);
    if (!w) return (fail("the window is gone"));
    return w->resizable;
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    if (W* w = find(label)) evaluate(*w, event_script(event, payload));
  }
  void emit_text_to(std::string_view label, std::string_view event, std::string_view payload_json) override {
    if (W* w = find(label)) evaluate(*w, event_script_text(event, payload_json));
  }
  bool post(std::function<void()> job) override {
    if (ended_) return false;
    return post_job(post_, std::move(job));
  }
  void request_exit(int code) override {
    post([this, code] { exit_with(code); });
  }
  int run() override {
    gtk_main();
    ended_ = true;
    return code_;
  }

 protected:
  EngineShell(context::Context ctx, Handlers h) : ctx_(std::move(ctx)), h_(std::move(h)) {}
  // Call from the engine's destructor, before its windows go.
  void shutting_down() {
    ended_ = true;
    post_->alive = false;
  }

  // How a script reaches the window's page.
  virtual void evaluate(W& w, const std::string& script) = 0;
  // The page's window commands that only the engine can carry out or answer. `close_window`
  // asks as the window system's close does; the window may be gone after it.
  virtual void close_window(W& w) = 0;
  virtual void minimize(W& w) = 0;
  virtual void toggle_maximize(W& w) = 0;
  virtual void start_dragging(W& w) = 0;
  virtual bool is_visible(const W& w) const = 0;
  virtual bool is_focused(const W& w) = 0;
  virtual int scale_factor(const W& w) const = 0;
  virtual std::pair<int, int> inner_size(const W& w) = 0;
  // The program is about to run its exit handler (which removes the windows' directories): what
  // the engine still finishes in the background is finished now.
  virtual void settle_before_exit() {}

  W* find(std::string_view label) const {
    auto it = wins_.find(label);
    return it == wins_.end() ? nullptr : it->second.get();
  }
  template <class F>
  Status with(std::string_view label, F&& fn) {
    W* w = find(label);
    if (!w) return (fail(fmt::format("window not found: {}", label)));
    fn(*w);
    return {};
  }
  // Takes the window's record out of the list, if `w` is the one listed under its label.
  std::unique_ptr<W> take(W* w) {
    auto it = wins_.find(w->label);
    if (it == wins_.end() || it->second.get() != w) return nullptr;
    std::unique_ptr<W> owned = std::move(it->second);
    wins_.erase(it);
    return owned;
  }

  void exit_with(int code) {
    if (exiting_) return;
    bool prevent = false;
    if (h_.exit_requested) h_.exit_requested(code, &prevent);
    if (prevent) return;
    quit(code);
  }
  // A window has gone: the program is told, and the last one's going asks to exit.
  void window_gone(const std::string& label) {
    if (ended_) return;
    if (h_.window_event) h_.window_event(label, WindowEvent::Destroyed);
    last_window_check();
  }
  // A window that failed has gone (not told as destroyed); `opened`: its page had opened.
  void window_failed(const std::string& label, const Error& why, bool opened) {
    if (ended_) return;
    if (h_.window_failed) h_.window_failed(label, why, opened);
    last_window_check();
  }
  void last_window_check() {
    if (!wins_.empty() || exiting_ || ended_) return;
    bool prevent = false;
    if (h_.exit_requested) h_.exit_requested(std::nullopt, &prevent);
    if (!prevent) quit(code_);
  }
  // The page decides on its close when it listens for the request (it destroys its window
  // itself when it agrees): true when it was asked.
  bool page_decides_close(W& w) {
    if (!w.listened.contains(kCloseRequestedEvent)) return false;
    evaluate(w, event_script(kCloseRequestedEvent, nullptr));
    return true;
  }
  void resized(W& w, int width, int height) {
    if (width == w.last_w && height == w.last_h) return;
    w.last_w = width;
    w.last_h = height;
    if (w.listened.contains(kResizedEvent)) evaluate(w, event_script(kResizedEvent, nullptr));
  }
  // A call from the window's own page (the engine checked where it came from).
  void dispatch(W& w, const nlohmann::json& msg, const std::shared_ptr<Reply>& r) {
    auto c = read_page_call(msg, *r);
    if (!c) return;
    if (c->cmd.starts_with("plugin:")) {
      if (!context::admits(ctx_, c->cmd, w.label)) {
        r->err(nlohmann::json(fmt::format("{} not allowed on window \"{}\"", c->cmd, w.label)));
        return;
      }
      framework_call(w, c->cmd, c->args, *r);
      return;
    }
    Call call{std::move(c->cmd), std::move(c->args), w.label, r};
    if (!h_.invoke || !h_.invoke(call)) r->err(nlohmann::json(fmt::format("command {} not found", call.cmd)));
  }

  context::Context ctx_;
  Handlers h_;
  std::map<std::string, std::unique_ptr<W>, std::less<>> wins_;
  std::atomic<bool> ended_{false};
  std::shared_ptr<PostState> post_ = std::make_shared<PostState>();
  bool exiting_ = false;
  int code_ = 0;

 private:
  void quit(int code) {
    exiting_ = true;
    settle_before_exit();
    if (h_.exiting) h_.exiting();
    code_ = code;
    gtk_main_quit();
  }
  // The page's window commands act on the calling window only.
  void window_call(W& w, std::string_view op, Reply& reply) {
    using nlohmann::json;
    if (op == "close" || op == "destroy") {
      // Answered first: the window may be gone after it.
      reply.ok(json(nullptr));
      if (op == "close") return close_window(w);
      const std::string label = w.label;
      return destroy(label);
    }
    if (op == "set_focus") {
      (void)focus(w.label);
    } else if (op == "minimize") {
      minimize(w);
    } else if (op == "unminimize") {
      (void)unminimize(w.label);
    } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
      toggle_maximize(w);
    } else if (op == "start_dragging") {
      start_dragging(w);
    } else if (auto state = window_state(w, op)) {
      return reply.ok(*state);
    } else {
      return reply.err(json(fmt::format("plugin:window|{} is not available on this platform", op)));
    }
    reply.ok(json(nullptr));
  }
  std::optional<nlohmann::json> window_state(W& w, std::string_view op) {
    using nlohmann::json;
    if (op == "is_fullscreen") return json(w.wants_fullscreen());
    if (op == "is_maximized") return json(w.maximized);
    if (op == "is_minimized") return json(w.minimized);
    if (op == "is_resizable") return json(w.resizable);
    if (op == "is_decorated") return json(w.decorated);
    if (op == "is_visible") return json(is_visible(w));
    if (op == "is_focused") return json(is_focused(w));
    if (op == "title") return json(w.title);
    if (op == "scale_factor") return json(scale_factor(w));
    if (op == "inner_size") {
      auto [width, height] = inner_size(w);
      return json{{"width", width}, {"height", height}};
    }
    return std::nullopt;
  }
  void framework_call(W& w, std::string_view cmd, const nlohmann::json& args, Reply& reply) {
    using nlohmann::json;
    std::string_view rest = cmd.substr(7);  // after "plugin:"
    auto bar = rest.find('|');
    std::string_view group = rest.substr(0, bar);
    std::string_view op = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    auto event_name = [&]() -> std::optional<std::string> {
      auto it = args.find("event");
      if (it == args.end() || !it->is_string()) return std::nullopt;
      return it->template get<std::string>();
    };
    if (group == "window") return window_call(w, op, reply);
    if (group == "event") {
      if (op == "listen" || op == "unlisten") {
        auto ev = event_name();
        if (!ev) return reply.err(json("invalid args `event` for command `" + std::string(op) + "`"));
        if (op == "listen") {
          w.listened.insert(*ev);
          return reply.ok(json(next_listen_id_++));
        }
        w.listened.erase(*ev);
        return reply.ok(json(nullptr));
      }
      if (op == "emit" || op == "emit_to") {
        auto ev = event_name();
        if (!ev) return reply.err(json("invalid args `event` for command `" + std::string(op) + "`"));
        json payload = args.contains("payload") ? args["payload"] : json();
        std::optional<std::string> target;
        if (op == "emit_to" && args.contains("target") && args["target"].is_string()) target = args["target"];
        for (auto& [label, win] : wins_)
          if ((!target || *target == label) && win->listened.contains(*ev)) evaluate(*win, event_script(*ev, payload));
        return reply.ok(json(nullptr));
      }
    }
    if (group == "app") {
      if (op == "version") return reply.ok(json(ctx_.package.version_text));
      if (op == "name") return reply.ok(json(ctx_.package.product_name));
      if (op == "identifier") return reply.ok(json(ctx_.package.identifier));
    }
    reply.err(json(fmt::format("{} is not available on this platform", cmd)));
  }

  std::uint64_t next_listen_id_ = 1;
};

}  // namespace tessary::app::shell::webview
