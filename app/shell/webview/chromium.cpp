// The Chromium back end of the web-view windows. Each window is a browser process of its own
// (`--app=` window, private off-the-record profile in the window's directory), driven over its
// DevTools pipe: fd 3 carries our commands, fd 4 its answers and events, each a JSON text ended
// by a NUL byte. The pipe is a GLib source on the main thread, so the GTK loop stays the
// program's loop. Pages are served from the asset table by intercepting every request in the
// browser (Fetch), the page's calls arrive through a binding, and what DevTools can't set on a
// window (decorations, keep-above, size hints, title, focus) is set on its X11 window from here.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/context/context.h"
#include "app/shell/webview/backends.h"
#include "app/shell/webview/posted.h"
#include "app/shell/webview/script.h"
#include "base/log.h"
#include "link/files/received.h"

// Xlib last: it defines `Status` (and more) as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace tessary::app::shell::webview {
namespace chromium_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kWebviewLog = "tessary_lib::webview";
constexpr std::string_view kCloseRequestedEvent = "tessary://close-requested";
constexpr std::string_view kResizedEvent = "tessary://resize";
// The binding's name in the page; the document-start shim takes it away from page scripts.
constexpr std::string_view kBinding = "__tessary_ipc_binding";
// The most an unfinished message from the browser may take (the page's calls are the big ones).
constexpr std::size_t kInboxLimit = 256u << 20;

// A member of a message that is an object, or an empty object: the messages' shape is the
// browser's to keep, and a missing key must not be read through a const operator[].
const json& member(const json& j, std::string_view key) {
  static const json kEmpty = json::object();
  if (!j.is_object()) return kEmpty;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kEmpty;
}

// The page's half of the bridge, run at the start of every document in every frame. It takes
// the raw binding out of reach of the page's own scripts, gives the top frame the same surface
// the WebKitGTK back end has (`webkit.messageHandlers.ipc.postMessage` answering a promise), and
// sets the window's globals in documents of the program's origin only.
std::string shim_script(std::string_view origin, std::string_view globals) {
  std::string s = "(function(){var b=window." + std::string(kBinding) + ";try{delete window." +
                  std::string(kBinding) + ";}catch(e){}if(window!==window.top||typeof b!=='function')return;";
  s += "var pending=new Map(),next=0;";
  s += "Object.defineProperty(window,'__TESSARY_IPC_REPLY__',{value:function(id,v){var r=pending.get(id);"
       "if(r){pending.delete(id);r(v);}}});";
  s += "var ipc=Object.freeze({postMessage:function(msg){return new Promise(function(res){var id=++next;"
       "var text=JSON.stringify({id:id,msg:msg});pending.set(id,res);b(text);});}});";
  s += "Object.defineProperty(window,'webkit',{value:Object.freeze({messageHandlers:Object.freeze({ipc:ipc})})});";
  // No reload key: a reloaded console would lose its session's state (WebKitGTK has none).
  s += "addEventListener('keydown',function(e){if(e.key==='F5'||((e.ctrlKey||e.metaKey)&&(e.key==='r'||"
       "e.key==='R')))e.preventDefault();},true);";
  s += "if(location.origin!==" + script_string(origin) + ")return;";
  s += globals;
  s += "})();";
  return s;
}

std::string base64(std::string_view data) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out(b);
  g_free(b);
  return out;
}

// The path of a URL under the origin, without query or fragment ("/" when empty).
std::string path_of(std::string_view url, std::string_view origin) {
  std::string_view rest = url.substr(origin.size());
  auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  return rest.empty() ? "/" : std::string(rest);
}

// X errors while it lives are ignored: the browser's window may go at any moment, and an error
// about a window that is gone must not end the program (GDK's default handler would).
struct XTrap {
  XTrap() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
  ~XTrap() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
  XTrap(const XTrap&) = delete;
  XTrap& operator=(const XTrap&) = delete;
};

class ChromiumShell;

struct Win {
  ChromiumShell* shell = nullptr;
  std::uint64_t serial = 0;  // tells a window from a later one of the same label
  std::string label;
  WindowSpec spec;
  std::string title;
  pid_t pid = -1;
  std::optional<int> exit_status;  // wait status, once the browser was reaped
  int to_browser = -1, from_browser = -1;
  guint watch = 0, finder = 0;
  std::string outbox;    // messages for the browser its pipe hasn't taken yet
  guint out_watch = 0;   // waits for room in that pipe while `outbox` isn't empty
  guint child_watch = 0;  // GLib's reaping of the browser, taken over by drop()
  std::string inbox;
  std::size_t scanned = 0;  // no message end in inbox before this
  std::int64_t next_id = 1;
  std::map<std::int64_t, std::function<void(const json&)>> pending;
  std::string target_id, session;
  int window_id = 0;  // the browser's id of the window
  bool ready = false;  // the bridge is set up: documents are served
  Window xid = 0;
  std::map<int, json> contexts;  // execution context id -> its description
  std::set<std::string, std::less<>> listened;
  std::optional<std::pair<std::string, std::string>> foreign;  // test hook: url, html
  std::string foreign_url;  // the test hook's document, left where it is once shown
  std::string main_url;     // the URL of the document the top frame shows
  bool fullscreen = false;
  std::optional<bool> fullscreen_asked;
  bool resizable = true;
  bool maximized = false, minimized = false;
  bool above = false;  // the manager reported keep-above
  int last_w = 0, last_h = 0;
  fs::path profile;      // the browser's user-data-dir
  bool own_profile = false;  // made here (the window named none): removed with the window
  fs::path downloads;    // where the browser puts downloads before they get their name
  std::map<std::string, std::string> download_names;  // guid -> suggested name
  int dir_lock = -1;
};

class CdpReply final : public Reply {
 public:
  CdpReply(std::shared_ptr<PostState> post, ChromiumShell* shell, std::string label, std::uint64_t serial, int context,
           std::int64_t id)
      : post_(std::move(post)), shell_(shell), label_(std::move(label)), serial_(serial), context_(context), id_(id) {}
  ~CdpReply() override {
    if (!answered_.exchange(true)) send(R"({"err":"the call was dropped"})");
  }
  void ok(std::string json) override {
    if (!answered_.exchange(true)) send("{\"ok\":" + json + "}");
  }
  void err(std::string json) override {
    if (!answered_.exchange(true)) send("{\"err\":" + json + "}");
  }
  using Reply::err;
  using Reply::ok;

 private:
  void send(std::string text);
  std::shared_ptr<PostState> post_;
  ChromiumShell* shell_;
  std::string label_;
  std::uint64_t serial_;
  int context_;
  std::int64_t id_;
  std::atomic<bool> answered_{false};
};

gboolean on_pipe(GIOChannel*, GIOCondition, gpointer data);
gboolean on_pipe_room(GIOChannel*, GIOCondition, gpointer data);
gboolean on_find_window(gpointer data);
GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data);

class ChromiumShell final : public Shell {
 public:
  ChromiumShell(context::Context ctx, Handlers h, std::string browser)
      : ctx_(std::move(ctx)), h_(std::move(h)), browser_(std::move(browser)) {
    dpy_ = GDK_IS_X11_DISPLAY(gdk_display_get_default()) ? GDK_DISPLAY_XDISPLAY(gdk_display_get_default()) : nullptr;
    gdk_window_add_filter(nullptr, on_x_event, this);
  }
  ~ChromiumShell() override {
    ended_ = true;
    post_->alive = false;
    gdk_window_remove_filter(nullptr, on_x_event, this);
    while (!wins_.empty()) drop(wins_.begin()->second.get(), false, false);
  }

  Status open(const WindowSpec& spec) override;
  bool exists(std::string_view label) const override { return find(label) != nullptr; }
  void destroy(std::string_view label) override {
    if (Win* w = find(label)) drop(w, false, true);
  }
  Status focus(std::string_view label) override {
    return with(label, [this](Win& w) { activate(w); });
  }
  Status show(std::string_view label) override {
    return with(label, [this](Win& w) {
      if (w.minimized) set_state(w, "normal");
    });
  }
  Status unminimize(std::string_view label) override {
    return with(label, [this](Win& w) {
      if (w.minimized) set_state(w, "normal");
    });
  }
  Status set_fullscreen(std::string_view label, bool on) override {
    return with(label, [this, on](Win& w) {
      w.fullscreen_asked = on;
      // A fixed size would hold the window at its size in full screen (see docs/shell.md).
      if (on) size_hints(w, true);
      set_state(w, on ? "fullscreen" : "normal");
      if (!on) size_hints(w, w.resizable);
    });
  }
  Status set_resizable(std::string_view label, bool on) override {
    return with(label, [this, on](Win& w) {
      w.resizable = on;
      if (!w.fullscreen_asked.value_or(w.fullscreen)) size_hints(w, on);
    });
  }
  Result<bool> is_resizable(std::string_view label) const override {
    const Win* w = find(label);
    if (!w) return (fail("the window is gone"));
    return w->resizable;
  }
  Status set_title(std::string_view label, const std::string& title) override {
    return with(label, [this, &title](Win& w) {
      w.title = title;
      apply_title(w);
    });
  }
  Result<bool> is_fullscreen(std::string_view label) const override {
    const Win* w = find(label);
    if (!w) return (fail("the window is gone"));
    return w->fullscreen_asked.value_or(w->fullscreen);
  }
  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    for (const auto& [l, w] : wins_) out.push_back(l);
    return out;
  }
  std::string_view page_origin() const override { return kWebOrigin; }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    if (Win* w = find(label)) evaluate(*w, event_script(event, payload));
  }
  void emit_text_to(std::string_view label, std::string_view event, std::string_view payload_json) override {
    if (Win* w = find(label)) evaluate(*w, event_script_text(event, payload_json));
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
  void* native_window(std::string_view) const override { return nullptr; }
  unsigned long x11_window(std::string_view label) const override {
    const Win* w = find(label);
    return w ? w->xid : 0;
  }
  Status load_foreign_for_test(std::string_view label, std::string_view html, std::string_view base) override {
    return with(label, [&](Win& w) {
      w.foreign = std::pair(std::string(base), std::string(html));
      w.foreign_url = std::string(base);
      send(w, "Page.navigate", {{"url", std::string(base)}}, w.session);
    });
  }
  void run_for_test(std::string_view label, std::string_view body,
                    std::function<void(Result<std::string>)> done) override {
    Win* w = find(label);
    if (!w || w->session.empty()) return done((fail("window not found")));
    std::string expr = "(async function(){" + std::string(body) + "\n})()";
    send(*w, "Runtime.evaluate", {{"expression", expr}, {"awaitPromise", true}, {"returnByValue", true}}, w->session,
         [done = std::move(done)](const json& m) {
           if (m.contains("error")) return done((fail(m["error"].value("message", "failed"))));
           const json& r = member(m, "result");
           if (r.contains("exceptionDetails")) {
             std::string why = r["exceptionDetails"].value("text", "exception");
             if (r["exceptionDetails"].contains("exception"))
               why += " " + r["exceptionDetails"]["exception"].value("description", "");
             return done((fail(why)));
           }
           const json& v = member(r, "result");
           done(v.contains("value") ? v["value"].dump() : std::string("null"));
         });
  }

  // From the pipe, the X server and the reply objects.
  void on_readable(Win& w);
  void on_x(XEvent& ev);
  bool find_window(Win& w);
  void answer(const std::string& label, std::uint64_t serial, int context, std::int64_t id, const std::string& text) {
    Win* w = find(label);
    if (!w || w->serial != serial) return;
    send(*w, "Runtime.evaluate",
         {{"expression", "window.__TESSARY_IPC_REPLY__&&window.__TESSARY_IPC_REPLY__(" + std::to_string(id) + "," +
                             script_json(json::parse(text, nullptr, false)) + ")"},
          {"contextId", context}},
         w->session);
  }
  std::shared_ptr<PostState> post_state() const { return post_; }

 private:
  Win* find(std::string_view label) const {
    auto it = wins_.find(label);
    return it == wins_.end() ? nullptr : it->second.get();
  }
  template <class F>
  Status with(std::string_view label, F&& fn) {
    Win* w = find(label);
    if (!w) return (fail(fmt::format("window not found: {}", label)));
    fn(*w);
    return {};
  }
  void send(Win& w, std::string_view method, json params, const std::string& session = {},
            std::function<void(const json&)> done = {}) {
    std::int64_t id = w.next_id++;
    json m{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) m["sessionId"] = session;
    if (done) w.pending.emplace(id, std::move(done));
    if (w.to_browser < 0) return;
    w.outbox += m.dump(-1, ' ', false, json::error_handler_t::replace);
    w.outbox.push_back('\0');
    flush(w);
  }

 public:
  // Writes what waits for the browser as far as its pipe takes it, never waiting: a browser
  // that stops reading holds up only its own window's messages, not the loop. The rest goes
  // when the pipe has room again.
  void flush(Win& w) {
    std::size_t off = 0;
    while (off < w.outbox.size() && w.to_browser >= 0) {
      ssize_t n = ::write(w.to_browser, w.outbox.data() + off, w.outbox.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {  // the browser is gone; its pipe's end tells the rest
        off = w.outbox.size();
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    w.outbox.erase(0, off);
    if (!w.outbox.empty() && !w.out_watch) {
      GIOChannel* ch = g_io_channel_unix_new(w.to_browser);
      w.out_watch = g_io_add_watch(ch, GIOCondition(G_IO_OUT | G_IO_HUP | G_IO_ERR), on_pipe_room, &w);
      g_io_channel_unref(ch);
    }
  }

 private:
  void evaluate(Win& w, const std::string& script) {
    if (!w.ready) return;
    send(w, "Runtime.evaluate", {{"expression", script}}, w.session);
  }
  void set_state(Win& w, std::string_view state) {
    if (!w.window_id) return;
    send(w, "Browser.setWindowBounds", {{"windowId", w.window_id}, {"bounds", {{"windowState", state}}}});
  }
  void exit_with(int code) {
    if (exiting_) return;
    bool prevent = false;
    if (h_.exit_requested) h_.exit_requested(code, &prevent);
    if (prevent) return;
    exiting_ = true;
    if (h_.exiting) h_.exiting();
    code_ = code;
    gtk_main_quit();
  }

  void handle(Win& w, const json& m);
  void attach(Win& w, const json& target);
  void paused(Win& w, const json& p);
  void binding_called(Win& w, const json& p);
  void close_requested(Win& w);
  // The window went without the program asking (closed by the window system, or its browser
  // or page ended): told as a close request, then it is dropped. `w` may be gone after this.
  void vanished(Win& w);
  // Ends the window: its browser killed, its files gone, the program told (unless the shell
  // itself is going). `closed`: the window system or the page closed it (a close request first).
  void drop(Win* w, bool closed, bool report);
  // How a window's browser ended ("exit status 1", "ended by signal 6"), reaping it if it has.
  std::string browser_end(Win& w);
  void framework_call(Win& w, std::string_view cmd, const json& args, Reply& reply);
  void window_call(Win& w, std::string_view op, Reply& reply);
  void download_begins(Win& w, const json& p);
  void download_progress(Win& w, const json& p);

  // X11, on the browser's top-level window.
  Atom atom(const char* name) { return dpy_ ? XInternAtom(dpy_, name, False) : None; }
  void client_message(Window win, Atom type, std::array<long, 5> data);
  void apply_window(Win& w);
  void apply_title(Win& w);
  void size_hints(Win& w, bool resizable);
  void activate(Win& w);
  bool wm_running();
  void undecorate(Win& w) {
    // _MOTIF_WM_HINTS: flags (decorations), functions, decorations (none), input mode, status.
    long hints[5] = {2, 0, 0, 0, 0};
    Atom motif = atom("_MOTIF_WM_HINTS");
    XChangeProperty(dpy_, w.xid, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
  }
  void keep_above(Win& w) {
    client_message(w.xid, atom("_NET_WM_STATE"), {1 /* add */, static_cast<long>(atom("_NET_WM_STATE_ABOVE")), 0, 1, 0});
  }

  context::Context ctx_;
  Handlers h_;
  std::string browser_;
  Display* dpy_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>, std::less<>> wins_;
  std::atomic<bool> ended_{false};
  std::shared_ptr<PostState> post_ = std::make_shared<PostState>();
  bool exiting_ = false;
  int code_ = 0;
  std::uint64_t next_listen_id_ = 1;
  std::uint64_t next_serial_ = 1;
};

void CdpReply::send(std::string text) {
  post_job(post_, [shell = shell_, label = label_, serial = serial_, context = context_, id = id_,
                   text = settled_reply(std::move(text))] { shell->answer(label, serial, context, id, text); });
}

gboolean on_pipe_room(GIOChannel*, GIOCondition, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->out_watch = 0;  // flush() adds a new one while something still waits
  w->shell->flush(*w);
  return G_SOURCE_REMOVE;
}

gboolean on_pipe(GIOChannel*, GIOCondition, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->shell->on_readable(*w);
  return G_SOURCE_CONTINUE;  // a window whose pipe ended removed this source itself
}

gboolean on_find_window(gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (!w->shell->find_window(*w)) return G_SOURCE_CONTINUE;
  w->finder = 0;
  return G_SOURCE_REMOVE;
}

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  static_cast<ChromiumShell*>(data)->on_x(*static_cast<XEvent*>(xevent));
  return GDK_FILTER_CONTINUE;
}

// The profile's preferences, written before the browser starts: the window system draws the
// frame (so an undecorated window is bare), and downloads never ask.
void write_preferences(const fs::path& profile) {
  fs::create_directories(profile / "Default");
  json prefs{{"browser", {{"custom_chrome_frame", false}, {"has_seen_welcome_page", true}}},
             {"download", {{"prompt_for_download", false}, {"directory_upgrade", true}}},
             {"profile", {{"exit_type", "Normal"}, {"exited_cleanly", true}}},
             {"translate", {{"enabled", false}}}};
  std::ofstream(profile / "Default" / "Preferences") << prefs.dump();
}

// --- opening ---

Status ChromiumShell::open(const WindowSpec& spec) {
  if (find(spec.label)) return (fail(fmt::format("a window labelled {} exists", spec.label)));
  auto w = std::make_unique<Win>();
  w->shell = this;
  w->serial = next_serial_++;
  w->label = spec.label;
  w->spec = spec;
  w->title = spec.title;
  w->resizable = spec.resizable;
  std::error_code ec;
  if (!spec.data_dir.empty()) {
    fs::create_directories(spec.data_dir, ec);
    if (ec || ::chmod(spec.data_dir.c_str(), 0700) != 0)
      return (fail(fmt::format("can't make the web view's directory {}", spec.data_dir.string())));
    w->dir_lock = ::open(spec.data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (w->dir_lock < 0 || ::flock(w->dir_lock, LOCK_EX | LOCK_NB) != 0) {
      if (w->dir_lock >= 0) ::close(w->dir_lock);
      return fail(fmt::format("can't lock the web view's directory {}", spec.data_dir.string()));
    }
    w->profile = spec.data_dir;
  } else {
    std::string tmpl = (fs::temp_directory_path() / "tessary-webview-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail("can't make a directory for the web view");
    w->profile = tmpl;
    w->own_profile = true;
  }
  write_preferences(w->profile);
  w->downloads = w->profile / "downloads";
  fs::create_directories(w->downloads, ec);

  // Centred on the primary monitor's work area, as the WebKitGTK windows are.
  int x = 0, y = 0;
  if (GdkMonitor* mon = gdk_display_get_primary_monitor(gdk_display_get_default())
                            ?: gdk_display_get_monitor(gdk_display_get_default(), 0)) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(mon, &area);
    x = area.x + std::max(0, (area.width - spec.width) / 2);
    y = area.y + std::max(0, (area.height - spec.height) / 2);
  }

  std::vector<std::string> args = {
      browser_,
      "--remote-debugging-pipe",
      "--user-data-dir=" + w->profile.string(),
      // Off the record: page storage stays in memory, as in the WebKitGTK back end.
      "--incognito",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-breakpad",
      // The page is served without a network address, so the browser would take it for a
      // public site and hold back its connection to the console's loopback listener.
      "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication,"
      "LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets,LocalNetworkAccessChecksWebRTC,"
      "PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults,"
      "BlockInsecurePrivateNetworkRequests",
      "--hide-crash-restore-bubble",
      "--noerrdialogs",
      "--password-store=basic",
      // WebKitGTK lets media play without a gesture; the console's video and audio rely on it.
      "--autoplay-policy=no-user-gesture-required",
      // Pages come from the asset table through the interception; no name is ever looked up.
      // The console's own loopback listener is reached by address.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      fmt::format("--window-size={},{}", spec.width, spec.height),
      fmt::format("--window-position={},{}", x, y),
      "--app=" + std::string(kWebOrigin) + "/",
  };
  // The browser's sandbox can't run as root (the tests' machines); a user's copy keeps it.
  if (::geteuid() == 0) {
    args.insert(args.begin() + 1, "--no-sandbox");
    args.insert(args.begin() + 1, "--test-type");  // no warning bar about the flag above
  }
  // The benchmark's knob (software GL or none, and the like); empty by default.
  if (const char* extra = std::getenv("TESSARY_CHROMIUM_ARGS")) {
    std::istringstream in(extra);
    for (std::string a; in >> a;) args.insert(args.end() - 1, a);
  }

  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return fail("can't make the browser's pipe");
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return fail("can't make the browser's pipe");
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);  // the browser and its helpers, to be killed as one group
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int r = ::fcntl(down[0], F_DUPFD_CLOEXEC, 10), wr = ::fcntl(up[1], F_DUPFD_CLOEXEC, 10);
    if (r < 0 || wr < 0 || ::dup2(r, 3) < 0 || ::dup2(wr, 4) < 0) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Only the pipe passes: whatever else the program holds without close-on-exec (the
    // console's sockets among them) must not live on in the browser.
    if (::close_range(5, ~0U, 0) != 0)
      for (int fd = 5; fd < 65536; ++fd) ::close(fd);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);
  if (pid < 0) {
    ::close(down[1]);
    ::close(up[0]);
    return fail("can't start the browser");
  }
  ::setpgid(pid, pid);
  w->pid = pid;
  w->to_browser = down[1];
  w->from_browser = up[0];
  ::fcntl(w->from_browser, F_SETFL, O_NONBLOCK);
  ::fcntl(w->to_browser, F_SETFL, O_NONBLOCK);
  w->child_watch = g_child_watch_add(
      pid,
      [](GPid p, gint status, gpointer data) {
        auto* w = static_cast<Win*>(data);
        w->child_watch = 0;
        w->exit_status = status;
        g_spawn_close_pid(p);
      },
      w.get());
  GIOChannel* ch = g_io_channel_unix_new(w->from_browser);
  w->watch = g_io_add_watch(ch, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_pipe, w.get());
  g_io_channel_unref(ch);

  Win& win = *w;
  wins_.emplace(spec.label, std::move(w));
  // Every request of every target, workers included, passes through us.
  send(win, "Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}});
  send(win, "Target.setDiscoverTargets", {{"discover", true}});
  send(win, "Target.getTargets", json::object(), {}, [this, label = spec.label, serial = win.serial](const json& m) {
    Win* w = find(label);
    if (!w || w->serial != serial || !m.contains("result")) return;
    for (const auto& t : m["result"].value("targetInfos", json::array()))
      if (t.value("type", "") == "page" && w->target_id.empty()) attach(*w, t);
  });
  win.finder = g_timeout_add(50, on_find_window, &win);
  return {};
}

void ChromiumShell::attach(Win& w, const json& target) {
  w.target_id = target.value("targetId", "");

  send(w, "Target.attachToTarget", {{"targetId", w.target_id}, {"flatten", true}}, {},
       [this, label = w.label, serial = w.serial](const json& m) {
         Win* w = find(label);
         if (!w || w->serial != serial || !m.contains("result")) return;
         w->session = m["result"].value("sessionId", "");
         const std::string& s = w->session;
         // The first document may load only once the browser has answered every part of the
         // bridge: the script and the binding reach the page's renderer on a channel of their
         // own, and a navigation sent before their answers can commit a document without them
         // (a page that isn't told it is the program's, whose calls go nowhere).
         auto left = std::make_shared<int>(0);
         auto part_done = [this, label = w->label, serial = w->serial, left](const json& m) {
           Win* w = find(label);
           if (!w || w->serial != serial) return;
           if (m.contains("error"))
             TLOG_WARN(kWebviewLog, "a window's browser refused a part of the bridge", log::field("window", w->label),
                       log::field("error", m["error"].value("message", "")));
           if (--*left > 0) return;
           // The first document loads now, with the bridge in place; the one the browser started
           // with was held back (or failed, never having left the browser).
           w->ready = true;
           send(*w, "Page.navigate", {{"url", std::string(kWebOrigin) + "/" + w->spec.page}}, w->session);
         };
         auto part = [&](std::string_view method, json params) {
           ++*left;
           send(*w, method, std::move(params), s, part_done);
         };
         part("Page.enable", json::object());
         part("Runtime.enable", json::object());
         part("Runtime.addBinding", {{"name", kBinding}});
         // Downloads land under a generated name in the window's directory first, then take
         // their name (download_progress). The page's session reaches the off-the-record
         // profile the window lives in, which the browser's own session doesn't know.
         part("Page.setDownloadBehavior", {{"behavior", "allowAndName"}, {"downloadPath", w->downloads.string()}});
         part("Page.addScriptToEvaluateOnNewDocument",
              {{"source", shim_script(kWebOrigin, document_start_script(w->label, w->spec.init_script))}});
         // The window's id, which its state (maximised, full screen) is asked by: known before
         // the page can ask for one.
         ++*left;
         send(*w, "Browser.getWindowForTarget", {{"targetId", w->target_id}}, {},
              [this, label = w->label, serial = w->serial, part_done](const json& m) {
                Win* w = find(label);
                if (w && w->serial == serial && m.contains("result")) w->window_id = m["result"].value("windowId", 0);
                part_done(m);
              });
       });
}

// --- the pipe ---

void ChromiumShell::on_readable(Win& w) {
  std::string label = w.label;
  std::uint64_t serial = w.serial;
  char buf[65536];
  bool ended = false;
  for (;;) {
    ssize_t n = ::read(w.from_browser, buf, sizeof buf);
    if (n > 0) {
      w.inbox.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
    break;
  }
  std::size_t start = 0;
  for (;;) {
    auto nul = w.inbox.find('\0', std::max(start, w.scanned));
    if (nul == std::string::npos) break;
    json m = json::parse(std::string_view(w.inbox).substr(start, nul - start), nullptr, false);
    start = nul + 1;
    // What isn't a message of the protocol's shape is skipped; an exception must not cross the
    // GLib callback.
    if (m.is_object()) {
      try {
        handle(w, m);
      } catch (const json::exception& e) {
        TLOG_WARN(kWebviewLog, "a message from a window's browser was malformed", log::field("window", label),
                  log::field("error", e.what()));
      }
    }
    // A message may have ended the window.
    Win* still = find(label);
    if (!still || still->serial != serial) return;
  }
  w.inbox.erase(0, start);
  w.scanned = w.inbox.size();
  if (w.inbox.size() > kInboxLimit) {
    TLOG_WARN(kWebviewLog, "a window's browser sent a message beyond bounds", log::field("window", label));
    ended = true;
  }
  if (ended) {
    if (w.ready) {
      // The browser went away without being asked to: a crash, or its last window closed.
      TLOG_DEBUG(kWebviewLog, "the browser of a window ended", log::field("window", w.label));
    } else {
      // It never got as far as the window's page: it couldn't start (a sandbox it can't use, a
      // broken install). Its own error output goes nowhere, so this line is what is left of it.
      TLOG_WARN(kWebviewLog, "a window's browser ended before the window opened", log::field("window", w.label),
                log::field("status", browser_end(w)));
    }
    vanished(w);
  }
}

void ChromiumShell::handle(Win& w, const json& m) {
  if (m.contains("id")) {
    if (!m["id"].is_number_integer()) return;
    auto it = w.pending.find(m["id"].get<std::int64_t>());
    if (it == w.pending.end()) return;
    auto done = std::move(it->second);
    w.pending.erase(it);
    done(m);
    return;
  }
  std::string method = m.value("method", "");
  const json& p = member(m, "params");
  std::string session = m.value("sessionId", "");
  if (method == "Fetch.requestPaused") return paused(w, p);
  if (method == "Runtime.bindingCalled") {
    if (session == w.session) binding_called(w, p);
    return;
  }
  if (method == "Runtime.executionContextCreated") {
    if (session == w.session) w.contexts[member(p, "context").value("id", 0)] = member(p, "context");
    return;
  }
  if (method == "Page.frameNavigated") {
    // Documents that need no request (about:blank, blob:) never meet the interception: the
    // top frame's URL tells, calls are refused while it is elsewhere, and the page comes back.
    const json& f = member(p, "frame");
    if (session != w.session || f.contains("parentId") || f.value("id", "") != w.target_id) return;
    w.main_url = f.value("url", "");
    if (w.ready && !is_url_under(w.main_url, kWebOrigin) && w.main_url != w.foreign_url) {
      TLOG_DEBUG(kWebviewLog, "a window's page left the program's origin", log::field("window", w.label));
      send(w, "Page.navigate", {{"url", std::string(kWebOrigin) + "/" + w.spec.page}}, w.session);
    }
    return;
  }
  if (method == "Runtime.executionContextDestroyed") {
    if (session == w.session) w.contexts.erase(p.value("executionContextId", 0));
    return;
  }
  if (method == "Runtime.executionContextsCleared") {
    if (session == w.session) w.contexts.clear();
    return;
  }
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const json& t = member(p, "targetInfo");
    // Developer tools (F12, Ctrl+Shift+I) would give whoever sits at the window a console in
    // the page with the whole bridge: closed whatever type the browser gives them, which
    // changes while they open. Turning them off by preference would also refuse our own attach.
    if (t.value("url", "").starts_with("devtools://")) {
      send(w, "Target.closeTarget", {{"targetId", t.value("targetId", "")}});
      return;
    }
    if (method != "Target.targetCreated" || t.value("type", "") != "page") return;
    if (w.target_id.empty()) return attach(w, t);
    // No page opens windows.
    if (t.value("targetId", "") != w.target_id) send(w, "Target.closeTarget", {{"targetId", t.value("targetId", "")}});
    return;
  }
  if (method == "Target.targetDestroyed") {
    // The window system (or the browser) closed the window.
    if (p.value("targetId", "") == w.target_id) vanished(w);
    return;
  }
  if (method == "Inspector.targetCrashed" || method == "Target.targetCrashed") {
    if (session == w.session || p.value("targetId", "") == w.target_id) {
      // Gone as if closed by the user, so what waits on the window (an approval) is declined,
      // as it is when the window system closes a WebKitGTK window.
      TLOG_WARN(kWebviewLog, "a window's page crashed", log::field("window", w.label));
      vanished(w);
    }
    return;
  }
  // The browser tells of downloads on both its own session and the page's.
  if (method == "Browser.downloadWillBegin" || method == "Page.downloadWillBegin") return download_begins(w, p);
  if (method == "Browser.downloadProgress" || method == "Page.downloadProgress") return download_progress(w, p);
}

// Requests of every target of the window's browser: the program's origin is answered from the
// asset table, the test hook's one foreign document is let through, everything else fails.
void ChromiumShell::paused(Win& w, const json& p) {
  std::string id = p.value("requestId", "");
  std::string url = member(p, "request").value("url", "");
  std::string type = p.value("resourceType", "");
  if (is_url_under(url, kWebOrigin) && (w.ready || type != "Document")) {
    std::optional<context::Served> s = context::serve(ctx_, path_of(url, kWebOrigin));
    if (!s) {
      send(w, "Fetch.fulfillRequest", {{"requestId", id}, {"responseCode", 404}, {"body", ""}});
      return;
    }
    json headers = json::array({{{"name", "Content-Type"}, {"value", std::string(s->content_type)}},
                                {{"name", "Cache-Control"}, {"value", "no-store"}}});
    if (s->csp) headers.push_back({{"name", "Content-Security-Policy"}, {"value", *s->csp}});
    send(w, "Fetch.fulfillRequest",
         {{"requestId", id}, {"responseCode", 200}, {"responseHeaders", headers}, {"body", base64(s->body)}});
    return;
  }
  if (is_url_under(url, kWebOrigin)) {
    // The document the browser starts with, before the bridge is there: an empty page in the
    // windows' colour, replaced as soon as the bridge is set up.
    send(w, "Fetch.fulfillRequest",
         {{"requestId", id},
          {"responseCode", 200},
          {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", "text/html"}}})},
          {"body", base64("<html style=\"background:#090B10\"></html>")}});
    return;
  }
  if (type == "Document" && w.foreign && w.foreign->first == url) {
    std::string html = std::move(w.foreign->second);
    w.foreign.reset();
    send(w, "Fetch.fulfillRequest",
         {{"requestId", id},
          {"responseCode", 200},
          {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", "text/html"}}})},
          {"body", base64(html)}});
    return;
  }
  if (type == "Document") {
    // "No content": the browser keeps the document it shows, as if the link led nowhere.
    TLOG_DEBUG(kWebviewLog, "refused a navigation away from the program's pages", log::field("window", w.label));
    send(w, "Fetch.fulfillRequest", {{"requestId", id}, {"responseCode", 204}, {"body", ""}});
    return;
  }
  send(w, "Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}});
}

void ChromiumShell::binding_called(Win& w, const json& p) {
  if (p.value("name", "") != kBinding) return;
  int context = p.value("executionContextId", 0);
  json wrapped = json::parse(p.value("payload", ""), nullptr, false);
  if (!wrapped.is_object() || !wrapped.contains("id") || !wrapped["id"].is_number_integer()) return;
  auto r = std::make_shared<CdpReply>(post_, this, w.label, w.serial, context, wrapped["id"].get<std::int64_t>());
  // Only the top frame's document of the program's origin is answered.
  auto c = w.contexts.find(context);
  bool ours = is_url_under(w.main_url, kWebOrigin) && c != w.contexts.end() && c->second.value("origin", "") == kWebOrigin &&
              c->second.contains("auxData") && c->second["auxData"].value("frameId", "") == w.target_id &&
              c->second["auxData"].value("isDefault", false);
  if (!ours) {
    r->err(json("calls are accepted only from the program's own pages"));
    return;
  }
  json msg = wrapped.contains("msg") ? wrapped["msg"] : json();
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    r->err(json("invalid call: expected {cmd, args}"));
    return;
  }
  json args = msg.contains("args") ? msg["args"] : json::object();
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    r->err(json("invalid call: args must be an object"));
    return;
  }
  std::string cmd = msg["cmd"].get<std::string>();
  if (cmd.starts_with("plugin:")) {
    if (!context::admits(ctx_, cmd, w.label)) {
      r->err(json(fmt::format("{} not allowed on window \"{}\"", cmd, w.label)));
      return;
    }
    framework_call(w, cmd, args, *r);
    return;
  }
  Call call{std::move(cmd), std::move(args), w.label, r};
  if (!h_.invoke || !h_.invoke(call)) r->err(json(fmt::format("command {} not found", call.cmd)));
}

void ChromiumShell::close_requested(Win& w) {
  if (w.listened.contains(kCloseRequestedEvent)) {
    // The page decides, and destroys its window itself when it agrees.
    evaluate(w, event_script(kCloseRequestedEvent, nullptr));
    return;
  }
  // The handler may destroy the window: its label is kept here, and `w` not touched again
  // unless it still lives.
  const std::string label = w.label;
  const std::uint64_t serial = w.serial;
  if (h_.window_event) h_.window_event(label, WindowEvent::CloseRequested);
  if (Win* still = find(label); still && still->serial == serial) drop(still, true, true);
}

std::string ChromiumShell::browser_end(Win& w) {
  int st = 0;
  if (w.pid > 0 && !w.exit_status) {
    // Reaped here, so GLib stops looking for it (drop() still ends the helpers in its group).
    if (w.child_watch) g_source_remove(std::exchange(w.child_watch, 0));
    pid_t r = -1;
    for (int i = 0; i < 200; ++i) {  // its pipe has just closed: its end is at most moments away
      r = ::waitpid(w.pid, &st, WNOHANG);
      if (r != 0) break;
      g_usleep(5000);
    }
    if (r == w.pid) w.exit_status = st;
  }
  if (!w.exit_status) return "still running";
  st = *w.exit_status;
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("ended by signal {}", WTERMSIG(st));
  return "ended";
}

void ChromiumShell::vanished(Win& w) {
  const std::string label = w.label;
  const std::uint64_t serial = w.serial;
  if (h_.window_event && !ended_) h_.window_event(label, WindowEvent::CloseRequested);
  if (Win* still = find(label); still && still->serial == serial) drop(still, true, true);
}

void ChromiumShell::drop(Win* w, bool, bool report) {
  auto it = wins_.find(w->label);
  if (it == wins_.end() || it->second.get() != w) return;
  std::unique_ptr<Win> owned = std::move(it->second);
  wins_.erase(it);
  if (owned->watch) g_source_remove(owned->watch);
  if (owned->out_watch) g_source_remove(owned->out_watch);
  if (owned->finder) g_source_remove(owned->finder);
  // GLib must not look for the browser once we reaped it (it warns of a lost child).
  if (owned->child_watch) g_source_remove(owned->child_watch);
  if (owned->to_browser >= 0) ::close(owned->to_browser);
  if (owned->from_browser >= 0) ::close(owned->from_browser);
  if (owned->pid > 0) {
    // The whole group at once, and the browser waited for, so nothing of it writes into the
    // window's directory once the window is gone (the program may remove it right away).
    ::kill(-owned->pid, SIGKILL);
    ::kill(owned->pid, SIGKILL);
    for (int i = 0; i < 200; ++i) {
      int st = 0;
      pid_t r = ::waitpid(owned->pid, &st, WNOHANG);
      if (r == owned->pid || (r < 0 && errno == ECHILD)) break;
      g_usleep(5000);
    }
  }
  std::error_code ec;
  if (owned->own_profile) {
    fs::remove_all(owned->profile, ec);
  } else {
    // What the browser left in the window's directory; the directory itself is the program's.
    for (auto& e : fs::directory_iterator(owned->profile, ec)) fs::remove_all(e.path(), ec);
  }
  if (owned->dir_lock >= 0) ::close(owned->dir_lock);
  std::string label = owned->label;
  owned.reset();
  if (ended_ || !report) return;
  if (h_.window_event) h_.window_event(label, WindowEvent::Destroyed);
  if (wins_.empty() && !exiting_) {
    bool prevent = false;
    if (h_.exit_requested) h_.exit_requested(std::nullopt, &prevent);
    if (!prevent) {
      exiting_ = true;
      if (h_.exiting) h_.exiting();
      gtk_main_quit();
    }
  }
}

// --- the page's framework commands ---

void ChromiumShell::framework_call(Win& w, std::string_view cmd, const json& args, Reply& reply) {
  std::string_view rest = cmd.substr(7);  // after "plugin:"
  auto bar = rest.find('|');
  std::string_view group = rest.substr(0, bar);
  std::string_view op = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  auto event_name = [&]() -> std::optional<std::string> {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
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

void ChromiumShell::window_call(Win& w, std::string_view op, Reply& reply) {
  json null_value;
  XTrap trap;
  // Window operations act on the calling window only.
  if (op == "close") {
    reply.ok(null_value);
    return close_requested(w);  // `w` may be gone after this
  } else if (op == "destroy") {
    reply.ok(null_value);
    drop(&w, false, true);  // `w` is gone after this
    return;
  } else if (op == "set_focus") {
    activate(w);
  } else if (op == "minimize") {
    set_state(w, "minimized");
  } else if (op == "unminimize") {
    set_state(w, "normal");
  } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    set_state(w, w.maximized ? "normal" : "maximized");
  } else if (op == "start_dragging") {
    // The window manager moves the window from where the pointer is.
    if (dpy_ && w.xid) {
      Window root_ret, child;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
      XUngrabPointer(dpy_, CurrentTime);
      client_message(w.xid, atom("_NET_WM_MOVERESIZE"), {rx, ry, 8 /* move */, 1, 1});
      XFlush(dpy_);
    }
  } else if (op == "is_fullscreen") {
    return reply.ok(json(w.fullscreen_asked.value_or(w.fullscreen)));
  } else if (op == "is_maximized") {
    return reply.ok(json(w.maximized));
  } else if (op == "is_minimized") {
    return reply.ok(json(w.minimized));
  } else if (op == "is_resizable") {
    return reply.ok(json(w.resizable));
  } else if (op == "is_decorated") {
    return reply.ok(json(w.spec.decorated));
  } else if (op == "is_visible") {
    return reply.ok(json(w.xid != 0 && !w.minimized));
  } else if (op == "is_focused") {
    bool active = false;
    if (dpy_ && w.xid) {
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type,
                             &format, &n, &after, &data) == Success &&
          data) {
        if (n == 1) active = *reinterpret_cast<Window*>(data) == w.xid;
        XFree(data);
      }
    }
    return reply.ok(json(active));
  } else if (op == "title") {
    return reply.ok(json(w.title));
  } else if (op == "scale_factor") {
    return reply.ok(json(1));
  } else if (op == "inner_size") {
    unsigned width = 0, height = 0;
    if (dpy_ && w.xid) {
      Window root;
      int gx, gy;
      unsigned border, depth;
      XGetGeometry(dpy_, w.xid, &root, &gx, &gy, &width, &height, &border, &depth);
    }
    return reply.ok(json{{"width", width}, {"height", height}});
  } else {
    return reply.err(json(fmt::format("plugin:window|{} is not available on this platform", op)));
  }
  reply.ok(null_value);
}

// --- downloads: the browser writes under a generated name, then the file takes a free name in
// the downloads folder (never replacing one), as the WebKitGTK back end does ---

void ChromiumShell::download_begins(Win& w, const json& p) {
  if (!w.download_names.contains(p.value("guid", ""))) w.download_names[p.value("guid", "")] = p.value("suggestedFilename", "");
}

void ChromiumShell::download_progress(Win& w, const json& p) {
  std::string state = p.value("state", "");
  std::string guid = p.value("guid", "");
  if (state == "inProgress") return;
  auto it = w.download_names.find(guid);
  if (it == w.download_names.end()) return;
  std::string suggested = std::move(it->second);
  w.download_names.erase(it);
  fs::path got = w.downloads / guid;
  std::error_code ec;
  if (state != "completed" || guid.empty() || guid.find('/') != std::string::npos) {
    fs::remove(got, ec);
    return;
  }
  fs::path dir;
  if (h_.downloads_dir) dir = h_.downloads_dir();
  if (dir.empty()) {
    const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    dir = xdg ? fs::path(xdg) : fs::path(g_get_home_dir()) / "Downloads";
  }
  fs::create_directories(dir, ec);
  std::string name = link::sanitize_file_name(suggested);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dest = link::free_file_path(dir, name);
    // The free name is taken at once with an exclusive create, then our placeholder replaced.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    ::close(fd);
    fs::rename(got, dest, ec);
    if (ec) {
      fs::copy_file(got, dest, fs::copy_options::overwrite_existing, ec);
      if (ec) ::unlink(dest.c_str());
    }
    break;
  }
  fs::remove(got, ec);
}

// --- X11 ---

void ChromiumShell::client_message(Window win, Atom type, std::array<long, 5> data) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  for (int i = 0; i < 5; ++i) ev.xclient.data.l[i] = data[static_cast<std::size_t>(i)];
  XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

bool ChromiumShell::wm_running() {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool yes = false;
  if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), atom("_NET_SUPPORTING_WM_CHECK"), 0, 1, False, XA_WINDOW,
                         &type, &format, &n, &after, &data) == Success &&
      data) {
    yes = n == 1;
    XFree(data);
  }
  return yes;
}

// The browser's top-level window: the one of its process that has a window type (its group
// leader and clipboard windows have none).
bool ChromiumShell::find_window(Win& w) {
  if (!dpy_) return true;
  XTrap trap;
  std::vector<Window> candidates;
  std::function<void(Window, int)> walk = [&](Window parent, int depth) {
    Window root, up, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, parent, &root, &up, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      candidates.push_back(kids[i]);
      if (depth < 2) walk(kids[i], depth + 1);
    }
    if (kids) XFree(kids);
  };
  walk(DefaultRootWindow(dpy_), 1);
  Atom pid_atom = atom("_NET_WM_PID"), type_atom = atom("_NET_WM_WINDOW_TYPE");
  for (Window c : candidates) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool match = false;
    if (XGetWindowProperty(dpy_, c, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
      match = n == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == w.pid;
      XFree(data);
    }
    if (!match) continue;
    data = nullptr;
    bool typed = XGetWindowProperty(dpy_, c, type_atom, 0, 1, False, XA_ATOM, &type, &format, &n, &after, &data) ==
                     Success &&
                 data && n == 1;
    if (data) XFree(data);
    if (!typed) continue;
    w.xid = c;
    break;
  }
  if (!w.xid) return false;
  XSelectInput(dpy_, w.xid, PropertyChangeMask | StructureNotifyMask);
  apply_window(w);
  return true;
}

void ChromiumShell::apply_window(Win& w) {
  XTrap trap;
  const WindowSpec& s = w.spec;
  if (!s.decorated) undecorate(w);
  size_hints(w, w.resizable);
  if (!s.maximizable && !s.minimizable) {
    Atom dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    XChangeProperty(dpy_, w.xid, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dialog), 1);
  }
  if (s.always_on_top) {
    if (wm_running()) {
      keep_above(w);
    } else {
      Atom above = atom("_NET_WM_STATE_ABOVE");
      XChangeProperty(dpy_, w.xid, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeAppend,
                      reinterpret_cast<unsigned char*>(&above), 1);
    }
  }
  apply_title(w);
  if (s.focused) activate(w);
  XFlush(dpy_);
}

void ChromiumShell::apply_title(Win& w) {
  if (!dpy_ || !w.xid) return;
  XTrap trap;
  const auto* t = reinterpret_cast<const unsigned char*>(w.title.c_str());
  int n = static_cast<int>(w.title.size());
  XChangeProperty(dpy_, w.xid, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace, t, n);
  XChangeProperty(dpy_, w.xid, XA_WM_NAME, atom("UTF8_STRING"), 8, PropModeReplace, t, n);
  XFlush(dpy_);
}

void ChromiumShell::size_hints(Win& w, bool resizable) {
  if (!dpy_ || !w.xid) return;
  XTrap trap;
  XSizeHints* h = XAllocSizeHints();
  long supplied = 0;
  XGetWMNormalHints(dpy_, w.xid, h, &supplied);
  h->flags &= ~(PMinSize | PMaxSize);
  if (!resizable) {
    h->flags |= PMinSize | PMaxSize;
    h->min_width = h->max_width = w.spec.width;
    h->min_height = h->max_height = w.spec.height;
  } else if (w.spec.min_width > 0 || w.spec.min_height > 0) {
    h->flags |= PMinSize;
    h->min_width = w.spec.min_width;
    h->min_height = w.spec.min_height;
  }
  XSetWMNormalHints(dpy_, w.xid, h);
  XFree(h);
  XFlush(dpy_);
}

void ChromiumShell::activate(Win& w) {
  if (!w.session.empty()) send(w, "Page.bringToFront", json::object(), w.session);
  if (!dpy_ || !w.xid) return;
  XTrap trap;
  if (wm_running()) {
    client_message(w.xid, atom("_NET_ACTIVE_WINDOW"), {2 /* a pager's request */, CurrentTime, 0, 0, 0});
  } else {
    XRaiseWindow(dpy_, w.xid);
    XSetInputFocus(dpy_, w.xid, RevertToParent, CurrentTime);
  }
  XFlush(dpy_);
}

void ChromiumShell::on_x(XEvent& ev) {
  XTrap trap;
  Window win = ev.xany.window;
  Win* w = nullptr;
  for (auto& [l, x] : wins_)
    if (x->xid && x->xid == win) w = x.get();
  if (!w) return;
  if (ev.type == PropertyNotify) {
    Atom a = ev.xproperty.atom;
    if (a == atom("_NET_FRAME_EXTENTS")) {
      // The manager has taken the window only now, maybe after we found it: what it ignored
      // of an unmanaged window is asked again.
      if (w->spec.always_on_top && !w->above) keep_above(*w);
      if (w->spec.focused) activate(*w);
      XFlush(dpy_);
    } else if (a == atom("_NET_WM_NAME") || a == XA_WM_NAME) {
      // The browser names its window after the page; the program's title holds.
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      std::string now;
      if (XGetWindowProperty(dpy_, win, a, 0, 1024, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
              Success &&
          data) {
        now.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
      }
      if (now != w->title) apply_title(*w);
    } else if (a == atom("_MOTIF_WM_HINTS") && !w->spec.decorated) {
      // The browser sets its own hints as it decides on its frame; ours hold.
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      bool bare = false;
      if (XGetWindowProperty(dpy_, win, a, 0, 5, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
              Success &&
          data) {
        const long* m = reinterpret_cast<const long*>(data);
        bare = n >= 3 && (m[0] & 2) && m[2] == 0;
        XFree(data);
      }
      if (!bare) {
        undecorate(*w);
        XFlush(dpy_);
      }
    } else if (a == XA_WM_NORMAL_HINTS) {
      XSizeHints* h = XAllocSizeHints();
      long supplied = 0;
      XGetWMNormalHints(dpy_, win, h, &supplied);
      bool fixed = (h->flags & PMaxSize) && h->max_width == w->spec.width && h->max_height == w->spec.height;
      XFree(h);
      bool want_fixed = !w->resizable && !w->fullscreen_asked.value_or(w->fullscreen);
      if (fixed != want_fixed) size_hints(*w, !want_fixed);
    } else if (a == atom("_NET_WM_STATE")) {
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      bool fs_on = false, max_h = false, max_v = false, hidden = false, above = false;
      if (XGetWindowProperty(dpy_, win, a, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) == Success &&
          data) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < n; ++i) {
          fs_on |= atoms[i] == atom("_NET_WM_STATE_FULLSCREEN");
          max_h |= atoms[i] == atom("_NET_WM_STATE_MAXIMIZED_HORZ");
          max_v |= atoms[i] == atom("_NET_WM_STATE_MAXIMIZED_VERT");
          hidden |= atoms[i] == atom("_NET_WM_STATE_HIDDEN");
          above |= atoms[i] == atom("_NET_WM_STATE_ABOVE");
        }
        XFree(data);
      }
      w->maximized = max_h && max_v;
      if (above) w->above = true;
      if (w->spec.always_on_top && !w->above) {
        keep_above(*w);
        XFlush(dpy_);
      }
      w->minimized = hidden;
      if (fs_on != w->fullscreen || (w->fullscreen_asked && *w->fullscreen_asked == fs_on)) {
        w->fullscreen = fs_on;
        w->fullscreen_asked.reset();
        // Out of full screen, also when the window manager ended it: the program's wish holds again.
        if (!fs_on) size_hints(*w, w->resizable);
      }
    }
  } else if (ev.type == ConfigureNotify) {
    int width = ev.xconfigure.width, height = ev.xconfigure.height;
    if (width == w->last_w && height == w->last_h) return;
    w->last_w = width;
    w->last_h = height;
    if (w->listened.contains(kResizedEvent)) evaluate(*w, event_script(kResizedEvent, nullptr));
  } else if (ev.type == DestroyNotify) {
    w->xid = 0;
  }
}

}  // namespace
}  // namespace chromium_engine

Result<std::unique_ptr<Shell>> create_chromium_shell(const context::Context& ctx, Handlers handlers) {
  // A browser that ends between our last read and the next write must fail that write, not end
  // the program.
  ::signal(SIGPIPE, SIG_IGN);
  gchar* found = g_find_program_in_path("chromium");
  if (!found) return fail("the desktop application needs Chromium: no chromium on PATH");
  std::string browser(found);
  g_free(found);
  return std::unique_ptr<Shell>(new chromium_engine::ChromiumShell(ctx, std::move(handlers), std::move(browser)));
}

}  // namespace tessary::app::shell::webview
