// The Chromium engine of the web-view windows. Each window is a browser process of its own
// (`--app=` window, private off-the-record profile in the window's directory), driven over its
// DevTools pipe (devtools_pipe.h). Pages are served from the asset table by intercepting every
// request in the browser (Fetch), the page's calls arrive through a binding, and what DevTools
// can't set on a window is set on its X11 window (chromium_x11.cpp).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/shell/webview/backends.h"
#include "app/shell/webview/bridge_setup.h"
#include "app/shell/webview/chromium.h"
#include "app/shell/webview/downloads.h"
#include "base/log.h"

#include <gdk/gdk.h>

namespace tessary::app::shell::webview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The binding's name in the page; the document-start shim takes it away from page scripts.
constexpr std::string_view kBinding = "__tessary_ipc_binding";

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
  // The Blob behind each object URL the page makes, until it lets the URL go: a download the
  // browser would hold behind its own dialog is read back from it (save_from_page).
  s += "var blobs=new Map(),mk=URL.createObjectURL,rm=URL.revokeObjectURL;"
       "URL.createObjectURL=function(o){var u=mk.call(URL,o);if(o instanceof Blob)blobs.set(u,o);return u;};"
       "URL.revokeObjectURL=function(u){blobs.delete(u);return rm.call(URL,u);};"
       "Object.defineProperty(window,'__TESSARY_BLOB__',{value:function(u){return blobs.get(u)||null;}});";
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

// The profile's preferences, written before the browser starts: the window system draws the
// frame (so an undecorated window is bare); `downloads` are the downloads' own.
Status write_preferences(const fs::path& profile, const json& downloads) {
  const fs::path file = profile / "Default" / "Preferences";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("can't open {}: {}", file.string(), ec.message()));
  json prefs{{"browser", {{"custom_chrome_frame", false}, {"has_seen_welcome_page", true}}},
             {"profile", {{"exit_type", "Normal"}, {"exited_cleanly", true}}},
             {"translate", {{"enabled", false}}}};
  prefs.update(downloads);
  std::ofstream out(file);
  out << prefs.dump();
  out.close();
  if (!out) return fail(fmt::format("can't open {}: the preferences could not be written", file.string()));
  return {};
}

// The switches TESSARY_CHROMIUM_ARGS may add: how the browser draws, nothing else. A switch
// that opens the browser to other programs (remote debugging), weakens its sandbox or its web
// security, or runs other programs stays out, and says so.
bool allowed_extra_switch(std::string_view arg) {
  static constexpr std::string_view kAllowed[] = {
      "disable-gpu",         "disable-gpu-compositing",  "disable-gpu-rasterization", "enable-gpu-rasterization",
      "disable-software-rasterizer", "use-gl",           "use-angle",                 "ignore-gpu-blocklist",
      "enable-zero-copy",    "num-raster-threads",       "disable-frame-rate-limit",  "force-device-scale-factor",
  };
  if (!arg.starts_with("--")) return false;
  std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos : arg.find('=') - 2);
  return std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed);
}

std::vector<std::string> extra_switches() {
  std::vector<std::string> out;
  const char* extra = std::getenv("TESSARY_CHROMIUM_ARGS");
  if (!extra) return out;
  std::istringstream in(extra);
  for (std::string a; in >> a;) {
    if (allowed_extra_switch(a)) {
      out.push_back(a);
    } else {
      TLOG_WARN(kWebviewLog, "refused a browser switch from TESSARY_CHROMIUM_ARGS", log::field("switch", a));
    }
  }
  return out;
}


class CdpReply final : public OnceReply {
 public:
  CdpReply(std::shared_ptr<PostState> post, ChromiumShell* shell, std::string label, std::uint64_t serial, int context,
           std::int64_t id)
      : post_(std::move(post)), shell_(shell), label_(std::move(label)), serial_(serial), context_(context), id_(id) {}
  ~CdpReply() override { settle(); }

 private:
  void send(std::string text) override;
  std::shared_ptr<PostState> post_;
  ChromiumShell* shell_;
  std::string label_;
  std::uint64_t serial_;
  int context_;
  std::int64_t id_;
};

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data);
gboolean on_find_window(gpointer data);
gboolean on_watch_dialogs(gpointer data);

// A download read back from the page into the window's private folder.
struct BlobRead {
  std::string label, guid, handle;
  std::uint64_t serial = 0;
  fs::path file;
  std::ofstream out;
};

}  // namespace

using Win = ChromiumWin;

class ChromiumShell final : public EngineShell<ChromiumWin> {
 public:
  ChromiumShell(context::Context ctx, Handlers h, std::string browser)
      : EngineShell(std::move(ctx), std::move(h)), browser_(std::move(browser)) {
    gdk_window_add_filter(nullptr, on_x_event, this);
  }
  ~ChromiumShell() override {
    shutting_down();
    gdk_window_remove_filter(nullptr, on_x_event, this);
    while (!wins_.empty()) drop(wins_.begin()->second.get(), false);
    settle_before_exit();
  }

  Status open(const WindowSpec& spec) override;
  void destroy(std::string_view label) override {
    if (Win* w = find(label)) drop(w, true);
  }
  Status focus(std::string_view label) override {
    return with(label, [this](Win& w) { activate(w); });
  }
  Status show(std::string_view label) override { return unminimize(label); }
  Status unminimize(std::string_view label) override {
    return with(label, [this](Win& w) {
      if (w.minimized) set_state(w, "normal");
    });
  }
  Status set_fullscreen(std::string_view label, bool on) override {
    return with(label, [this, on](Win& w) {
      w.fullscreen_asked = on;
      // A fixed size would hold the window at its size in full screen (see docs/shell.md).
      if (on) x11_.size_hints(w, true);
      set_state(w, on ? "fullscreen" : "normal");
      if (!on) x11_.size_hints(w, w.resizable);
    });
  }
  Status set_resizable(std::string_view label, bool on) override {
    return with(label, [this, on](Win& w) {
      w.resizable = on;
      if (!w.wants_fullscreen()) x11_.size_hints(w, on);
    });
  }
  Status set_title(std::string_view label, const std::string& title) override {
    return with(label, [this, &title](Win& w) {
      w.title = title;
      x11_.apply_title(w);
    });
  }
  std::string_view page_origin() const override { return kWebOrigin; }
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

  void set_browser_environment_for_test(BrowserProcess::Env env) override { test_env_ = std::move(env); }

  void devtools_for_test(std::string_view label, std::string_view method, const json& params,
                         std::function<void(Result<std::string>)> done) override {
    Win* w = find(label);
    if (!w || w->session.empty()) return done((fail("window not found")));
    send(*w, method, params, w->session, [done = std::move(done)](const json& m) {
      if (m.contains("error")) return done((fail(m["error"].value("message", "failed"))));
      done(member(m, "result").dump());
    });
  }

  // From GDK's filter, the window finder and the reply objects.
  void on_x(const void* xevent) {
    unsigned long xid = X11Windows::window_of(xevent);
    for (auto& [l, w] : wins_) {
      if (!w->xid || w->xid != xid) continue;
      if (auto size = x11_.on_event(*w, xevent)) resized(*w, size->first, size->second);
      return;
    }
  }
  bool find_window(Win& w) { return x11_.find(w); }
  // While downloads are under way: false once none is.
  bool watch_dialogs(Win& w);
  void answer(const std::string& label, std::uint64_t serial, int context, std::int64_t id, const std::string& text) {
    Win* w = find(label);
    if (!w || w->serial != serial) return;
    send(*w, "Runtime.evaluate",
         {{"expression", "window.__TESSARY_IPC_REPLY__&&window.__TESSARY_IPC_REPLY__(" + std::to_string(id) + "," +
                             script_json_text(text) + ")"},
          {"contextId", context}},
         w->session);
  }

 private:
  void send(Win& w, std::string_view method, json params, const std::string& session = {},
            DevToolsPipe::Done done = {}) {
    if (w.pipe) w.pipe->send(method, std::move(params), session, std::move(done));
  }
  // The window's record if it is still the one of `label` and `serial`.
  Win* still(const std::string& label, std::uint64_t serial) const {
    Win* w = find(label);
    return w && w->serial == serial ? w : nullptr;
  }
  void evaluate(Win& w, const std::string& script) override {
    if (!w.ready) return;
    send(w, "Runtime.evaluate", {{"expression", script}}, w.session);
  }
  void close_window(Win& w) override { close_requested(w); }
  void minimize(Win& w) override { set_state(w, "minimized"); }
  void toggle_maximize(Win& w) override { set_state(w, w.maximized ? "normal" : "maximized"); }
  void start_dragging(Win& w) override { x11_.start_dragging(w); }
  bool is_visible(const Win& w) const override { return w.xid != 0 && !w.minimized; }
  bool is_focused(const Win& w) override { return x11_.is_active(w); }
  int scale_factor(const Win&) const override { return 1; }
  std::pair<int, int> inner_size(const Win& w) override {
    auto [width, height] = x11_.inner_size(w);
    return {static_cast<int>(width), static_cast<int>(height)};
  }
  // Browsers of windows closed earlier that GLib hasn't reaped yet (killed already) are waited
  // for, and their windows' directories let go.
  void settle_before_exit() override {
    for (auto& [p, browser] : ending_) browser->end_now();
    ending_.clear();
  }
  void set_state(Win& w, std::string_view state) {
    if (!w.window_id) return;
    send(w, "Browser.setWindowBounds", {{"windowId", w.window_id}, {"bounds", {{"windowState", state}}}});
  }
  void activate(Win& w) {
    if (!w.session.empty()) send(w, "Page.bringToFront", json::object(), w.session);
    x11_.activate(w);
  }

  void handle(Win& w, const json& m);
  void attach(Win& w, const json& target);
  void paused(Win& w, const json& p);
  void binding_called(Win& w, const json& p);
  // Reads a download the browser held behind its dialog back from the page, and saves it.
  void save_from_page(Win& w, BrowserDownloads::Taken d);
  // The read gave up: what it wrote goes, and the download is the browser's again.
  void read_failed(Win& w, BlobRead& r, std::string why);
  void read_piece(Win& w, std::shared_ptr<BlobRead> r);
  // The browser closed its pipe, or broke its bounds (`why`).
  void pipe_ended(Win& w, const std::optional<Error>& why);
  // The browser ended before the window's page opened, and how it ended is known.
  void start_failed(Win& w);
  void close_requested(Win& w);
  // The window went without the program asking (closed by the window system, or its browser
  // or page ended): told as a close request, then it is dropped. `w` may be gone after this.
  void vanished(Win& w);
  // Ends the window: its browser killed, the program told (`report`, unless the shell itself is
  // going). Its files go once the browser has ended: at once while the program exits, else
  // when it has been reaped, so the loop never waits for a browser.
  void drop(Win* w, bool report);

  std::string browser_;
  X11Windows x11_;
  std::map<BrowserProcess*, std::unique_ptr<BrowserProcess>> ending_;  // killed, not reaped yet
  bool said_unsandboxed_ = false;
  std::uint64_t next_serial_ = 1;
  std::uint64_t blob_reads_ = 0;  // names each read's object group
  BrowserProcess::Env test_env_;  // set over ours for each browser (a test's)
};

namespace {

void CdpReply::send(std::string text) {
  post_job(post_, [shell = shell_, label = label_, serial = serial_, context = context_, id = id_,
                   text = settled_reply(std::move(text))] { shell->answer(label, serial, context, id, text); });
}

gboolean on_find_window(gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (!w->shell->find_window(*w)) return G_SOURCE_CONTINUE;
  w->finder = 0;
  return G_SOURCE_REMOVE;
}

gboolean on_watch_dialogs(gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (w->shell->watch_dialogs(*w)) return G_SOURCE_CONTINUE;
  w->dialog_watch = 0;
  return G_SOURCE_REMOVE;
}

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  static_cast<ChromiumShell*>(data)->on_x(xevent);
  return GDK_FILTER_CONTINUE;
}

}  // namespace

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
  w->decorated = spec.decorated;
  // The profile and the browser's temporary files are locked from the moment they exist: a
  // sweep at a later start removes them if this program is killed, never while it lives.
  BrowserDirs dirs;
  if (!spec.data_dir.empty()) {
    auto lock = lock_dir(spec.data_dir);
    if (!lock) return fail(lock.error());
    dirs.profile = LockedDir{spec.data_dir, std::move(*lock)};
  } else {
    auto made = make_locked_dir(fs::temp_directory_path(), kWebviewDirPrefix);
    if (!made) return fail(made.error());
    dirs.profile = std::move(*made);
    dirs.own_profile = true;
  }
  // The browser's temporary files (its singleton socket among them) go in a directory of the
  // window's own, removed with it whatever way the browser ends. Not inside the window's profile:
  // the socket's path there could pass the length a socket's path may have.
  auto tmp = make_locked_dir(fs::temp_directory_path(), kBrowserDirPrefix);
  if (tmp) dirs.tmp = std::move(*tmp);
  Status prepared = !tmp ? Status(fail(tmp.error())) : w->downloads.prepare(dirs.profile.path);
  if (prepared) prepared = write_preferences(dirs.profile.path, BrowserDownloads::preferences(downloads_path(h_)));
  if (!prepared) {
    dirs.clear();
    return prepared;
  }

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
      "--user-data-dir=" + dirs.profile.path.string(),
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
      // Every request is answered from the program or fails; a proxy of the desktop's settings
      // must never see the console's loopback connection.
      "--no-proxy-server",
      // The windows' dark look, for the page (prefers-color-scheme) and the browser's own parts.
      "--force-dark-mode",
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
    if (!said_unsandboxed_) {
      // Once: the shell lives as long as the program.
      TLOG_WARN(kWebviewLog, "running as root: every window's browser runs without its sandbox");
      said_unsandboxed_ = true;
    }
    args.insert(args.begin() + 1, "--no-sandbox");
    args.insert(args.begin() + 1, "--test-type");  // no warning bar about the flag above
  }
  // The benchmark's knob (software GL or none, and the like); empty by default.
  for (auto& a : extra_switches()) args.insert(args.end() - 1, std::move(a));


  const std::string browser_tmp = dirs.tmp.path.string();
  BrowserProcess::Env env = test_env_;
  env.emplace_back("TMPDIR", browser_tmp);
  auto browser = BrowserProcess::start(args, env, std::move(dirs));
  if (!browser) return fail(browser.error());
  w->browser = std::move(*browser);
  Win& win = *w;
  // How a browser that couldn't start ended comes from its reaping, when the loop sees it has
  // ended (a wait of our own here could find it reaped already).
  w->browser->on_exit([this, label = spec.label, serial = win.serial] {
    if (Win* w = still(label, serial); w && w->pipe_gone) start_failed(*w);
  });
  w->pipe = std::make_unique<DevToolsPipe>(
      w->browser->take_to_browser(), w->browser->take_from_browser(), spec.label,
      [this, &win](const json& m) { handle(win, m); },
      [this, &win](std::optional<Error> why) { pipe_ended(win, why); });

  wins_.emplace(spec.label, std::move(w));
  // Every request of every target, workers included, passes through us.
  send(win, "Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}});
  send(win, "Target.setDiscoverTargets", {{"discover", true}});
  send(win, "Target.getTargets", json::object(), {}, [this, label = spec.label, serial = win.serial](const json& m) {
    Win* w = still(label, serial);
    if (!w || !m.contains("result")) return;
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
         Win* w = still(label, serial);
         if (!w || !m.contains("result")) return;
         w->session = m["result"].value("sessionId", "");
         // The first document may load only once the browser has taken every part of the
         // bridge: the script and the binding reach the page's renderer on a channel of their
         // own, and a navigation sent before their answers can commit a document without them
         // (a page that isn't told it is the program's, whose calls go nowhere).
         std::vector<BridgePart> parts = {
             {"Page.enable", json::object()},
             {"Runtime.enable", json::object()},
             {"Runtime.addBinding", {{"name", kBinding}}},
             // The windows' background, where a page draws none (and before it draws).
             {"Emulation.setDefaultBackgroundColorOverride", {{"color", {{"r", 9}, {"g", 11}, {"b", 16}, {"a", 1}}}}},
             // Downloads land under their guid in the window's directory first, then take their
             // name (chromium_downloads.h). Only the page's session reaches the off-the-record
             // profile the window lives in: the browser's own refuses that context's id.
             {"Page.setDownloadBehavior", w->downloads.behavior()},
             {"Page.addScriptToEvaluateOnNewDocument",
              {{"source", shim_script(kWebOrigin, document_start_script(w->label, w->spec.init_script))}}},
             // The window's id, which its state (maximised, full screen) is asked by: known before
             // the page can ask for one.
             {"Browser.getWindowForTarget", {{"targetId", w->target_id}}, false,
              [this, label = w->label, serial = w->serial](const json& result) {
                if (Win* w = still(label, serial)) w->window_id = result.value("windowId", 0);
              }},
         };
         auto ask = [this, label = w->label, serial = w->serial](const BridgePart& part,
                                                                  std::function<void(const json&)> answer) {
           if (Win* w = still(label, serial))
             send(*w, part.method, part.params, part.on_page ? w->session : std::string(),
                  [answer = std::move(answer), label, method = part.method](const json& m) {
                    if (m.contains("error"))
                      TLOG_DEBUG(kWebviewLog, "a window's browser refused a part of the bridge for now",
                                 log::field("window", label), log::field("part", method),
                                 log::field("error", member(m, "error").value("message", "")));
                    answer(m);
                  });
         };
         auto later = [post = post_](std::chrono::milliseconds delay, std::function<void()> job) {
           post_job_after(post, static_cast<unsigned>(delay.count()), std::move(job));
         };
         BridgeSetup::run(std::move(parts), std::move(ask), std::move(later),
                          [this, label = w->label, serial = w->serial](std::vector<RefusedPart> refused) {
                            Win* w = still(label, serial);
                            if (!w) return;
                            for (const auto& r : refused)
                              TLOG_WARN(kWebviewLog, "a window's browser kept refusing a part of the bridge",
                                        log::field("window", w->label), log::field("part", r.method),
                                        log::field("error", r.message));
                            // The first document loads now, with the bridge in place; the one the
                            // browser started with was held back (or failed, never having left
                            // the browser).
                            w->ready = true;
                            send(*w, "Page.navigate", {{"url", std::string(kWebOrigin) + "/" + w->spec.page}},
                                 w->session);
                          });
       });
}

// --- the browser's messages ---

void ChromiumShell::pipe_ended(Win& w, const std::optional<Error>& why) {
  if (why) {
    // It broke its pipe's bounds: the window ends as a failure, the browser with it.
    TLOG_WARN(kWebviewLog, "a window's browser was ended", log::field("window", w.label),
              log::field("error", why->to_string()));
    const std::string label = w.label;
    const bool opened = w.ready;
    drop(&w, false);
    return window_failed(label, Error(why->to_string()).context("the window's browser was ended"), opened);
  }
  if (w.ready) {
    // The browser went away without being asked to: a crash, or its last window closed.
    TLOG_DEBUG(kWebviewLog, "the browser of a window ended", log::field("window", w.label));
    vanished(w);
    return;
  }
  // It never got as far as the window's page; one that keeps running without its pipe is ended.
  w.pipe_gone = true;
  if (w.browser->exit_status()) return start_failed(w);
  w.browser->end_after(std::chrono::seconds(5));
}

void ChromiumShell::start_failed(Win& w) {
  // It couldn't start (a sandbox it can't use, a broken install). Its own error output goes
  // nowhere, so this line is what is left of it.
  const std::string status = describe_exit(*w.browser->exit_status());
  TLOG_WARN(kWebviewLog, "a window's browser ended before the window opened", log::field("window", w.label),
            log::field("status", status));
  const std::string label = w.label;
  drop(&w, false);
  window_failed(label, Error(fmt::format("the window's browser ended before the window opened ({})", status)), false);
}

void ChromiumShell::handle(Win& w, const json& m) {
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
  if (method == "Browser.downloadWillBegin" || method == "Page.downloadWillBegin") return w.downloads.begins(p);
  if (method == "Browser.downloadProgress" || method == "Page.downloadProgress") {
    if (w.downloads.progress(p, h_, w.label) && !w.session.empty()) {
      // The behaviour wasn't in force for that one: set again, for the next.
      send(w, "Page.setDownloadBehavior", w.downloads.behavior(), w.session);
    }
    // Should the page's download behaviour be out of force all the same (the browser refused it
    // to the bound, or dropped it later), the browser's own route in an off-the-record window
    // asks where to save in a dialog of its own, whatever the profile says, and the download
    // waits there, all its bytes in, for an answer nobody gives. So while one has all its bytes
    // and hasn't completed, a dialog of the browser is looked for, never left waiting.
    if (w.downloads.watched() && !w.dialog_watch) w.dialog_watch = g_timeout_add(100, on_watch_dialogs, &w);
  }
}

bool ChromiumShell::watch_dialogs(Win& w) {
  if (!w.downloads.watched()) {
    w.dialogs_asked.clear();
    return false;
  }
  // Closing it cancels the browser's copy; the program saves the file itself. Only while a
  // download is held, or one taken that the browser hasn't ended (its dialog comes up once
  // another's is closed), and never a chooser the page opened (close_dialogs).
  const bool held = w.downloads.held();
  if (!held && !w.downloads.taken_open()) return true;
  if (x11_.close_dialogs(w) == 0) return true;
  auto taken = w.downloads.take_over();
  if (taken.empty()) return true;
  TLOG_WARN(kWebviewLog, "a window's download waited on the browser's own Save dialog: the program saves it",
            log::field("window", w.label), log::field("downloads", taken.size()));
  if (!w.session.empty()) send(w, "Page.setDownloadBehavior", w.downloads.behavior(), w.session);
  for (auto& d : taken) save_from_page(w, std::move(d));
  return true;
}

void ChromiumShell::save_from_page(Win& w, BrowserDownloads::Taken d) {
  auto r = std::make_shared<BlobRead>();
  r->label = w.label;
  r->serial = w.serial;
  r->guid = std::move(d.guid);
  // Only what the page made itself can be read back: the Blob behind its object URL, kept by the
  // bridge's shim. Read through DevTools' IO in bounded pieces, not past the page's policy.
  if (!d.url.starts_with("blob:") || !is_url_under(std::string_view(d.url).substr(5), kWebOrigin) || w.session.empty())
    return read_failed(w, *r, "the browser asked where to save it, and it isn't the page's own data");
  std::string expr = "window.__TESSARY_BLOB__&&window.__TESSARY_BLOB__(" + script_string(d.url) + ")";
  // A group of its own: released once its read holds the Blob, it takes no other read's object.
  const std::string group = "tessary-download-" + std::to_string(++blob_reads_);
  send(w, "Runtime.evaluate", {{"expression", expr}, {"objectGroup", group}}, w.session,
       [this, r, group](const json& m) {
         Win* w = still(r->label, r->serial);
         if (!w) return;
         std::string object = member(member(m, "result"), "result").value("objectId", "");
         if (object.empty()) return read_failed(*w, *r, "the page no longer holds its data");
         send(*w, "IO.resolveBlob", {{"objectId", object}}, w->session, [this, r, group](const json& m) {
           Win* w = still(r->label, r->serial);
           if (!w) return;
           // The read holds the Blob from here on.
           send(*w, "Runtime.releaseObjectGroup", {{"objectGroup", group}}, w->session);
           std::string uuid = member(m, "result").value("uuid", "");
           if (uuid.empty()) return read_failed(*w, *r, "the page's data couldn't be read back");
           r->handle = "blob:" + uuid;
           r->file = w->downloads.scratch();
           r->out.open(r->file, std::ios::binary | std::ios::trunc);
           if (!r->out) return read_failed(*w, *r, "it couldn't be written");
           read_piece(*w, r);
         });
       });
}

void ChromiumShell::read_failed(Win& w, BlobRead& r, std::string why) {
  r.out.close();
  std::error_code ec;
  if (!r.file.empty()) fs::remove(r.file, ec);
  w.downloads.read_back(r.guid, fail(std::move(why)), h_, w.label);
}

void ChromiumShell::read_piece(Win& w, std::shared_ptr<BlobRead> r) {
  send(w, "IO.read", {{"handle", r->handle}, {"size", 1 << 20}}, w.session, [this, r](const json& m) {
    Win* w = still(r->label, r->serial);
    if (!w) return;
    const json& res = member(m, "result");
    auto data = res.find("data");
    if (m.contains("error") || data == res.end() || !data->is_string()) {
      send(*w, "IO.close", {{"handle", r->handle}}, w->session);
      return read_failed(*w, *r, "the page's data couldn't be read back");
    }
    const std::string& text = data->get_ref<const std::string&>();
    if (res.value("base64Encoded", false)) {
      gsize n = 0;
      guchar* raw = g_base64_decode(text.c_str(), &n);
      r->out.write(reinterpret_cast<const char*>(raw), static_cast<std::streamsize>(n));
      g_free(raw);
    } else {
      r->out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const bool eof = res.value("eof", false);
    // The stream goes once read to its end or given up on: the browser would keep it for the page.
    if (!r->out || eof) send(*w, "IO.close", {{"handle", r->handle}}, w->session);
    if (!r->out) return read_failed(*w, *r, "it couldn't be written");
    if (!eof) return read_piece(*w, r);
    r->out.close();
    if (!r->out) return read_failed(*w, *r, "it couldn't be written");
    w->downloads.read_back(r->guid, r->file, h_, w->label);
  });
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
  dispatch(w, wrapped.contains("msg") ? wrapped["msg"] : json(), r);
}

void ChromiumShell::close_requested(Win& w) {
  if (page_decides_close(w)) return;
  vanished(w);
}

void ChromiumShell::vanished(Win& w) {
  // The handler may destroy the window: its label is kept here, and `w` not touched again
  // unless it still lives.
  const std::string label = w.label;
  const std::uint64_t serial = w.serial;
  if (h_.window_event && !ended_) h_.window_event(label, WindowEvent::CloseRequested);
  if (Win* s = still(label, serial)) drop(s, true);
}

void ChromiumShell::drop(Win* w, bool report) {
  std::unique_ptr<Win> owned = take(w);
  if (!owned) return;
  owned->pipe.reset();
  if (owned->finder) g_source_remove(owned->finder);
  if (owned->dialog_watch) g_source_remove(owned->dialog_watch);
  std::unique_ptr<BrowserProcess> browser = std::move(owned->browser);
  const std::string label = owned->label;
  owned.reset();
  if (browser) {
    if (exiting_ || ended_) {
      // The program is going (and removes the windows' directories next): the browser is
      // waited for here, the loop having nothing more to do.
      browser->end_now();
    } else {
      BrowserProcess* p = browser.get();
      ending_.emplace(p, std::move(browser));
      p->end([this, p] { ending_.erase(p); });
    }
  }
  if (report) window_gone(label);
}

Result<std::unique_ptr<Shell>> create_chromium_shell(const context::Context& ctx, Handlers handlers,
                                                     std::string browser) {
  // A browser that ends between our last read and the next write must fail that write, not end
  // the program.
  ::signal(SIGPIPE, SIG_IGN);
  // What the browsers of an earlier run that was killed left in the temporary directory, swept
  // on a thread of its own: a big profile takes a while to remove, and the first window doesn't
  // wait for it. The sweep takes no directory whose lock is held, and a window's are locked
  // before use (one the sweep takes first is made again), so the windows opened meanwhile keep
  // theirs. The program's exit may cut it short: what it hadn't removed is left, unlocked, to
  // the next start. The directory is read here: the environment is the caller's to change.
  try {
    std::thread(remove_leftover_browser_dirs, fs::temp_directory_path()).detach();
  } catch (const std::system_error& e) {
    TLOG_WARN(kWebviewLog, "can't start the sweep of the browsers' leftover directories: {}", e.what());
  }
  return std::unique_ptr<Shell>(new ChromiumShell(ctx, std::move(handlers), std::move(browser)));
}

}  // namespace tessary::app::shell::webview
