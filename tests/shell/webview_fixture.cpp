/*
 * Gives the web-view tests a private X server, compressed page files, copies of the test binary,
 * and readings of processes and X windows taken from outside the shell. ensure_display has to
 * succeed first: the X helpers work on GDK's default display and report nothing, or 0, when it
 * isn't an X11 one. Waiting goes through pump_until, which runs the GLib loop on the calling
 * thread, so callbacks arrive while a test waits. The X readers share x_property and send their
 * requests inside a GDK error trap, since a window may vanish between two requests.
 */
#include "tests/shell/webview_fixture.h"

#include <brotli/encode.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fixtures/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace tessary::testing {

TestAssets::TestAssets(std::map<std::string, std::string> files) {
  for (auto& [path, body] : files) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(body.size()) + 64);
    // n goes in as the buffer's capacity and comes back as the compressed size, to which the
    // buffer is then cut.
    std::size_t n = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, body.size(), reinterpret_cast<const std::uint8_t*>(body.data()),
                          &n, out.data());
    out.resize(n);
    paths_.push_back(path);
    streams_.push_back(std::move(out));
  }
  // Entries are made only once paths_ and streams_ have stopped growing: the table points into
  // this object, and a vector that reallocates moves its strings, short texts stored inside them
  // included.
  for (std::size_t i = 0; i < paths_.size(); ++i) files_.push_back({paths_[i], streams_[i]});
  table_.files = files_;
  auto c = app::context::generate_context(table_);
  if (c) ctx_ = std::move(*c);
}

std::string ensure_display() {
  // The initialiser runs once and its outcome is kept: after a failed start, later calls return
  // the same reason without trying again.
  static std::string why = [] {
    static std::unique_ptr<Xvfb> server;
    auto x = Xvfb::start();
    if (!x) return x.error();
    server = std::make_unique<Xvfb>(std::move(*x));
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Registered after server was constructed, so it runs before that static's destructor, which
    // then finds an empty pointer.
    std::atexit([] { server.reset(); });
    return std::string();
  }();
  return why;
}

pid_t start_this_binary(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
                        bool own_pid_namespace) {
  // Made before the fork: after it, only what is safe in a child of a threaded process.
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // An inherited variable that env sets is left out, so the child sees one value for it. The "="
    // keeps longer names apart: TMPDIR drops "TMPDIR=/tmp" but not "TMPDIR_OLD=/x".
    if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return v.starts_with(kv.first + "="); }))
      vars.emplace_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  // envp points into the strings of vars, so vars must not change from here to the exec.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {const_cast<char*>("test"), filter.data(), nullptr};
  // A bare clone like fork's, only into a new namespace: the child does nothing but exec.
  pid_t pid = own_pid_namespace
                  ? static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr))
                  : ::fork();
  // A failed exec leaves through _exit, because exit would run the atexit handler inherited from
  // the parent, whose X server is still in use. The caller still gets a valid pid then and learns
  // of the failure only from exit status 127.
  if (pid == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

bool runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may hold spaces and ")" itself, so the last ")"
  // counts: in "42 (a) b) S 1" it is at 8 and the state at 10. A process that is gone gives no
  // text, hence false.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of zero. A slow done() can overrun the limit, which is looked at only between calls.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // The iteration doesn't block, so the limit is still checked when no event comes; the short
    // sleep, taken only when nothing was dispatched, keeps the wait from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

std::vector<pid_t> children_named(std::string_view word) {
  std::vector<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    // Entries such as "meminfo" turn into 0 and are skipped.
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    // Arguments in cmdline are separated by NUL bytes, so a word with a space matches only within
    // a single argument.
    if (text.find(word) != std::string::npos) out.push_back(pid);
  }
  return out;
}

bool overfill_stopped_browser(app::shell::webview::Shell& shell, const std::string& label, std::string_view word) {
  auto browsers = children_named(word);
  // The count is checked before browsers[0] is read. The negative id signals the whole group,
  // which stays stopped on return: the caller has to continue or end it.
  if (browsers.size() != 1 || ::kill(-::getpgid(browsers[0]), SIGSTOP) != 0) return false;
  // The pipe's end is told from the loop, so the window is still there for every send.
  const std::string pad(1 << 20, 'x');
  // 130 payloads of 1 MiB exceed the 128 MiB bound by 2 MiB.
  for (int i = 0; i < 130 && shell.exists(label); ++i) shell.emit_to(label, "quick-status", nlohmann::json{{"pad", pad}});
  return true;
}

namespace {

Display* x_display() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d) ? GDK_DISPLAY_XDISPLAY(d) : nullptr;
}

std::vector<unsigned char> x_property(Display* dpy, Window w, const char* name, Atom want, int* format = nullptr,
                                      unsigned long* count = nullptr) {
  Atom type;
  int f = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned char> out;
  // A property that is absent or of another type than want yields an empty result. The length is
  // in 32-bit units, so at most 16 KiB of a value is read.
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 4096, False, want, &type, &f, &n, &after, &data) ==
          Success &&
      data) {
    // Xlib hands over format 32 items as longs, whatever their size on the wire: where long has 8
    // bytes, one process id fills 8 bytes of out. Callers therefore read such values as long or
    // Atom.
    std::size_t unit = f == 32 ? sizeof(long) : f == 16 ? 2 : 1;
    out.assign(data, data + n * unit);
    XFree(data);
  }
  if (format) *format = f;
  if (count) *count = n;
  return out;
}

}  // namespace

bool XWindowInfo::has(std::string_view s) const { return std::find(state.begin(), state.end(), s) != state.end(); }

std::optional<XWindowInfo> x_window_info(unsigned long xid) {
  Display* dpy = x_display();
  if (!dpy || !xid) return std::nullopt;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  XWindowInfo info;
  XWindowAttributes a{};
  bool ok = XGetWindowAttributes(dpy, xid, &a) != 0;
  if (ok) {
    info.width = a.width;
    info.height = a.height;
    // The frame: the window's ancestor just below the root (itself without a manager).
    Window top = xid, root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    for (;;) {
      if (!XQueryTree(dpy, top, &root, &parent, &kids, &n)) break;
      if (kids) XFree(kids);
      // With a client inside a manager's frame, the first pass moves top to the frame and the
      // second stops there, as its parent is the root. Without a manager the first pass stops at
      // xid.
      if (parent == root || parent == 0) break;
      top = parent;
    }
    XWindowAttributes fa{};
    XGetWindowAttributes(dpy, top, &fa);
    info.frame_x = fa.x;
    info.frame_y = fa.y;
    // X leaves the border out of a window's size: 440 wide with a border of 1 takes 442 on screen.
    info.frame_width = fa.width + 2 * fa.border_width;
    info.frame_height = fa.height + 2 * fa.border_width;
    auto title = x_property(dpy, xid, "_NET_WM_NAME", AnyPropertyType);
    info.title.assign(title.begin(), title.end());
    auto motif = x_property(dpy, xid, "_MOTIF_WM_HINTS", AnyPropertyType);
    if (motif.size() >= 3 * sizeof(long)) {
      const long* m = reinterpret_cast<const long*>(motif.data());
      // Item 2, the decorations, counts only when its bit in the flags of item 0 is set: {2, 0, 0}
      // clears decorated, {0, 0, 0} leaves it true.
      if ((m[0] & 2) && m[2] == 0) info.decorated = false;
    }
    XSizeHints* h = XAllocSizeHints();
    long supplied = 0;
    if (XGetWMNormalHints(dpy, xid, h, &supplied))
      info.fixed_size = (h->flags & PMinSize) && (h->flags & PMaxSize) && h->min_width == h->max_width &&
                        h->min_height == h->max_height;
    XFree(h);
    unsigned long count = 0;
    auto st = x_property(dpy, xid, "_NET_WM_STATE", XA_ATOM, nullptr, &count);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(dpy, reinterpret_cast<const Atom*>(st.data())[i]);
      if (name) {
        info.state.emplace_back(name);
        XFree(name);
      }
    }
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  // Tested after the pop, so that a window already gone leaves no error trap behind.
  if (!ok) return std::nullopt;
  return info;
}

void x_close(unsigned long xid) {
  Display* dpy = x_display();
  if (!dpy || !xid) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  // With an empty event mask the message goes to the client that created the window. It is only a
  // request: that client decides, so callers wait for the window to go.
  XSendEvent(dpy, xid, False, NoEventMask, &ev);
  // Without the flush the event could sit in Xlib's buffer until some later request.
  XFlush(dpy);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
}

long x_window_pid(unsigned long xid) {
  Display* dpy = x_display();
  if (!dpy || !xid) return 0;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  auto v = x_property(dpy, xid, "_NET_WM_PID", XA_CARDINAL);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return v.size() >= sizeof(long) ? *reinterpret_cast<const long*>(v.data()) : 0;
}

std::vector<unsigned long> x_windows_of(long pid) {
  std::vector<unsigned long> out;
  Display* dpy = x_display();
  if (!dpy) return out;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  // Children of the root and, under a reparenting manager, of its frames.
  std::vector<Window> all;
  Window root, up, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &up, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      all.push_back(kids[i]);
      Window r2, u2, *sub = nullptr;
      unsigned m = 0;
      if (XQueryTree(dpy, kids[i], &r2, &u2, &sub, &m))
        for (unsigned j = 0; j < m; ++j) all.push_back(sub[j]);
      if (sub) XFree(sub);
    }
  }
  if (kids) XFree(kids);
  for (Window w : all) {
    auto p = x_property(dpy, w, "_NET_WM_PID", XA_CARDINAL);
    if (p.size() < sizeof(long) || *reinterpret_cast<const long*>(p.data()) != pid) continue;
    XWindowAttributes a{};
    // Viewable means mapped with all its ancestors mapped, so hidden windows are left out, as is
    // one that vanished since the tree was read.
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) continue;
    if (!x_property(dpy, w, "_NET_WM_WINDOW_TYPE", XA_ATOM).empty()) out.push_back(w);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return out;
}

std::optional<XShot> x_screenshot(unsigned long xid, const std::string& save_as) {
  if (!x_display() || !xid) return std::nullopt;
  // The window may be gone by now: no X error ends the test for it.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  GdkWindow* gw = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), xid);
  GdkPixbuf* pb =
      gw ? gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw)) : nullptr;
  // This drops GDK's wrapper, not the X window; the pixbuf holds its own copy of the pixels.
  if (gw) g_object_unref(gw);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  if (!pb) return std::nullopt;
  XShot s;
  s.width = gdk_pixbuf_get_width(pb);
  s.height = gdk_pixbuf_get_height(pb);
  // Rows may be padded and pixels may carry alpha, so offsets use both values: with 3 channels and
  // a stride of 12, pixel (1, 1) starts at 15. In rgb, packed without gaps, it starts at 12 for a
  // width of 3.
  int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      for (int c = 0; c < 3; ++c) s.rgb.push_back(px[y * stride + x * n + c]);
  // A failed save doesn't change the result: the pixels are returned either way.
  if (!save_as.empty()) (void)gdk_pixbuf_save(pb, save_as.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return s;
}

}  // namespace tessary::testing
