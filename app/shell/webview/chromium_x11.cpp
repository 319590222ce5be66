// The browser's top-level X11 window, kept as the program wants it (see chromium.h).
#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "app/shell/webview/chromium.h"

// Xlib last: it defines `Status` (and more) as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace tessary::app::shell::webview {
namespace {

// X errors while it lives are ignored: the browser's window may go at any moment, and an error
// about a window that is gone must not end the program (GDK's default handler would).
struct XTrap {
  XTrap() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
  ~XTrap() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
  XTrap(const XTrap&) = delete;
  XTrap& operator=(const XTrap&) = delete;
};

// A property of the window as bytes, with its item count.
struct Prop {
  std::vector<unsigned char> data;
  unsigned long n = 0;
};
Prop property(Display* dpy, Window w, Atom a, Atom type, long length) {
  Atom got;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  Prop p;
  if (XGetWindowProperty(dpy, w, a, 0, length, False, type, &got, &format, &n, &after, &data) == Success && data) {
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
    p.data.assign(data, data + n * unit);
    p.n = n;
    XFree(data);
  }
  return p;
}

// Whether a dialog's title is one the browser gives a chooser that the page opened (a file to
// send, a folder to read, a file the page is to write): those wait on the user, never on a
// download. Under Xvfb, with GTK and with the file-chooser portal alike, its Save dialog for a
// download and its Open dialog differ in nothing else that a window shows (both dialogs, modal,
// transient for the window, role "GtkFileChooserDialog"), and the Save dialog's title changes
// with the route ("Save File" from GTK, "All Files" from the portal). A title not known here
// (another version's, another language's) is closed, as a download's dialog may be.
bool page_chooser(std::string_view title) {
  static constexpr std::string_view kTitles[] = {
      "Open File",                                  // <input type=file>
      "Open Files",                                 // ... multiple
      "Select Folder to Upload",                    // ... webkitdirectory
      "Select a file this site can read",           // showOpenFilePicker()
      "Select a folder this site can view",         // showDirectoryPicker()
      "Warning: this site can see edits you make",  // showSaveFilePicker()
  };
  return std::find(std::begin(kTitles), std::end(kTitles), title) != std::end(kTitles);
}

}  // namespace

X11Windows::X11Windows() {
  GdkDisplay* d = gdk_display_get_default();
  dpy_ = d && GDK_IS_X11_DISPLAY(d) ? GDK_DISPLAY_XDISPLAY(d) : nullptr;
}

unsigned long X11Windows::atom(const char* name) { return dpy_ ? XInternAtom(dpy_, name, False) : None; }

void X11Windows::client_message(Window win, Atom type, std::array<long, 5> data) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  for (int i = 0; i < 5; ++i) ev.xclient.data.l[i] = data[static_cast<std::size_t>(i)];
  XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

bool X11Windows::wm_running() {
  return property(dpy_, DefaultRootWindow(dpy_), atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 1).n == 1;
}

void X11Windows::undecorate(ChromiumWin& w) {
  // _MOTIF_WM_HINTS: flags (decorations), functions, decorations (none), input mode, status.
  long hints[5] = {2, 0, 0, 0, 0};
  Atom motif = atom("_MOTIF_WM_HINTS");
  XChangeProperty(dpy_, w.xid, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
}

void X11Windows::keep_above(ChromiumWin& w) {
  client_message(w.xid, atom("_NET_WM_STATE"), {1 /* add */, static_cast<long>(atom("_NET_WM_STATE_ABOVE")), 0, 1, 0});
}

// The windows that have a window type (a browser's group leader and clipboard windows have
// none), children of the root and, under a reparenting manager, of its frames, each with its type
// and process as read once (pid 0 when it names none).
std::vector<X11Windows::Typed> X11Windows::typed_windows() {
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
  std::vector<Typed> out;
  Atom pid_atom = atom("_NET_WM_PID"), type_atom = atom("_NET_WM_WINDOW_TYPE");
  for (Window c : candidates) {
    Prop type = property(dpy_, c, type_atom, XA_ATOM, 1);
    if (type.n != 1) continue;
    Prop p = property(dpy_, c, pid_atom, XA_CARDINAL, 1);
    const pid_t pid = p.n == 1 ? static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(p.data.data())) : 0;
    out.push_back({c, *reinterpret_cast<const unsigned long*>(type.data.data()), pid});
  }
  return out;
}

// The browser's top-level window: the first typed window of its process.
bool X11Windows::find(ChromiumWin& w) {
  if (!dpy_) return true;
  XTrap trap;
  const pid_t pid = w.browser->pid();
  for (const Typed& t : typed_windows())
    if (t.pid == pid) {
      w.xid = t.window;
      break;
    }
  if (!w.xid) return false;
  XSelectInput(dpy_, w.xid, PropertyChangeMask | StructureNotifyMask);
  apply(w);
  return true;
}

int X11Windows::close_dialogs(ChromiumWin& w) {
  if (!dpy_ || !w.xid) return 0;
  XTrap trap;
  int closed = 0;
  std::set<unsigned long> asked;
  Atom dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");
  const pid_t pid = w.browser->pid();
  for (const Typed& t : typed_windows()) {
    if (t.window == w.xid || t.type != dialog) continue;
    // The browser's own dialog, or one another process shows for its window: where the desktop
    // has a file-chooser portal, the browser asks the portal, and the portal's process shows the
    // Save dialog, transient for the browser's window.
    if (t.pid != pid) {
      Window owner = None;
      if (!XGetTransientForHint(dpy_, t.window, &owner) || owner != w.xid) continue;
    }
    Prop name = property(dpy_, t.window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 256);
    if (name.n == 0) name = property(dpy_, t.window, XA_WM_NAME, AnyPropertyType, 256);
    if (page_chooser(std::string_view(reinterpret_cast<const char*>(name.data.data()), name.data.size()))) continue;
    // Asked to close as its own close button would: the browser (or the portal) takes it as
    // "cancel". Asked again at every look while it stays: GTK holds the close back while a modal
    // dialog opened later (the page's chooser) is up.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = t.window;
    ev.xclient.message_type = atom("WM_PROTOCOLS");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, t.window, False, NoEventMask, &ev);
    asked.insert(t.window);
    if (!w.dialogs_asked.contains(t.window)) ++closed;
  }
  w.dialogs_asked = std::move(asked);
  XFlush(dpy_);
  return closed;
}

void X11Windows::apply(ChromiumWin& w) {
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
  // The windows' dark look: the frame a window manager draws follows the variant GTK names, and
  // the window's own background shows before the browser draws.
  const char dark[] = "dark";
  XChangeProperty(dpy_, w.xid, atom("_GTK_THEME_VARIANT"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(dark), 4);
  XSetWindowBackground(dpy_, w.xid, 0xFF090B10UL);
  if (s.focused) activate(w);
  XFlush(dpy_);
}

void X11Windows::apply_title(ChromiumWin& w) {
  if (!dpy_ || !w.xid) return;
  XTrap trap;
  const auto* t = reinterpret_cast<const unsigned char*>(w.title.c_str());
  int n = static_cast<int>(w.title.size());
  XChangeProperty(dpy_, w.xid, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace, t, n);
  XChangeProperty(dpy_, w.xid, XA_WM_NAME, atom("UTF8_STRING"), 8, PropModeReplace, t, n);
  XFlush(dpy_);
}

void X11Windows::size_hints(ChromiumWin& w, bool resizable) {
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

void X11Windows::activate(ChromiumWin& w) {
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

void X11Windows::start_dragging(ChromiumWin& w) {
  if (!dpy_ || !w.xid) return;
  XTrap trap;
  Window root_ret, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  XUngrabPointer(dpy_, CurrentTime);
  client_message(w.xid, atom("_NET_WM_MOVERESIZE"), {rx, ry, 8 /* move */, 1, 1});
  XFlush(dpy_);
}

bool X11Windows::is_active(const ChromiumWin& w) {
  if (!dpy_ || !w.xid) return false;
  XTrap trap;
  Prop p = property(dpy_, DefaultRootWindow(dpy_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 1);
  return p.n == 1 && *reinterpret_cast<const Window*>(p.data.data()) == w.xid;
}

std::pair<unsigned, unsigned> X11Windows::inner_size(const ChromiumWin& w) {
  unsigned width = 0, height = 0;
  if (dpy_ && w.xid) {
    XTrap trap;
    Window root;
    int gx, gy;
    unsigned border, depth;
    XGetGeometry(dpy_, w.xid, &root, &gx, &gy, &width, &height, &border, &depth);
  }
  return {width, height};
}

unsigned long X11Windows::window_of(const void* xevent) { return static_cast<const XEvent*>(xevent)->xany.window; }

std::optional<std::pair<int, int>> X11Windows::on_event(ChromiumWin& w, const void* xevent) {
  const XEvent& ev = *static_cast<const XEvent*>(xevent);
  XTrap trap;
  Window win = ev.xany.window;
  if (ev.type == PropertyNotify) {
    Atom a = ev.xproperty.atom;
    if (a == atom("_NET_FRAME_EXTENTS")) {
      // The manager has taken the window only now, maybe after we found it: what it ignored
      // of an unmanaged window is asked again.
      if (w.spec.always_on_top && !w.above) keep_above(w);
      if (w.spec.focused) activate(w);
      XFlush(dpy_);
    } else if (a == atom("_NET_WM_NAME") || a == XA_WM_NAME) {
      // The browser names its window after the page; the program's title holds.
      Prop p = property(dpy_, win, a, AnyPropertyType, 1024);
      if (std::string(p.data.begin(), p.data.end()) != w.title) apply_title(w);
    } else if (a == atom("_MOTIF_WM_HINTS") && !w.spec.decorated) {
      // The browser sets its own hints as it decides on its frame; ours hold.
      Prop p = property(dpy_, win, a, AnyPropertyType, 5);
      const long* m = reinterpret_cast<const long*>(p.data.data());
      bool bare = p.n >= 3 && (m[0] & 2) && m[2] == 0;
      if (!bare) {
        undecorate(w);
        XFlush(dpy_);
      }
    } else if (a == XA_WM_NORMAL_HINTS) {
      XSizeHints* h = XAllocSizeHints();
      long supplied = 0;
      XGetWMNormalHints(dpy_, win, h, &supplied);
      bool fixed = (h->flags & PMaxSize) && h->max_width == w.spec.width && h->max_height == w.spec.height;
      XFree(h);
      bool want_fixed = !w.resizable && !w.wants_fullscreen();
      if (fixed != want_fixed) size_hints(w, !want_fixed);
    } else if (a == atom("_NET_WM_STATE")) {
      Prop p = property(dpy_, win, a, XA_ATOM, 64);
      bool fs_on = false, max_h = false, max_v = false, hidden = false, above = false;
      const auto* atoms = reinterpret_cast<const Atom*>(p.data.data());
      for (unsigned long i = 0; i < p.n; ++i) {
        fs_on |= atoms[i] == atom("_NET_WM_STATE_FULLSCREEN");
        max_h |= atoms[i] == atom("_NET_WM_STATE_MAXIMIZED_HORZ");
        max_v |= atoms[i] == atom("_NET_WM_STATE_MAXIMIZED_VERT");
        hidden |= atoms[i] == atom("_NET_WM_STATE_HIDDEN");
        above |= atoms[i] == atom("_NET_WM_STATE_ABOVE");
      }
      w.maximized = max_h && max_v;
      if (above) w.above = true;
      if (w.spec.always_on_top && !w.above) {
        keep_above(w);
        XFlush(dpy_);
      }
      w.minimized = hidden;
      if (fs_on != w.fullscreen || (w.fullscreen_asked && *w.fullscreen_asked == fs_on)) {
        w.fullscreen = fs_on;
        w.fullscreen_asked.reset();
        // Out of full screen, also when the window manager ended it: the program's wish holds again.
        if (!fs_on) size_hints(w, w.resizable);
      }
    }
  } else if (ev.type == ConfigureNotify) {
    return std::pair(ev.xconfigure.width, ev.xconfigure.height);
  } else if (ev.type == DestroyNotify) {
    w.xid = 0;
  }
  return std::nullopt;
}

}  // namespace tessary::app::shell::webview
