// The WebKitGTK back end of the web-view windows: each window a GtkWindow holding a WebKitWebView.
#include "app/shell/webview/backends.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <set>
#include <utility>

#include "app/shell/ephemeral.h"
#include "app/shell/webview/downloads.h"
#include "app/shell/webview/engine.h"
#include "base/log.h"

// Xlib (under GDK's X11 header) defines `Status` as a macro.
#include <gdk/gdkx.h>
#undef Status

namespace tessary::app::shell::webview {
namespace webkit_engine {
namespace {

// The same colour as #090B10 in the style sheet below (0x09 = 9, 0x0B = 11, 0x10 = 16), so view
// and window match before a page paints. Change both together.
constexpr GdkRGBA kBackground{9.0 / 255.0, 11.0 / 255.0, 16.0 / 255.0, 1.0};

// GLib strings freed when they go out of scope.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

class GtkShell;

// A call's answer, handed to the main thread.
class ScriptReply final : public OnceReply {
 public:
  ScriptReply(std::shared_ptr<PostState> post, WebKitScriptMessageReply* reply, JSCContext* ctx);
  // Settled while the object is still a ScriptReply: from the base destructor a virtual call could
  // no longer reach send().
  ~ScriptReply() override { settle(); }

 private:
  void send(std::string text) override;
  std::shared_ptr<PostState> post_;
  // One reference to each of these two is taken by the constructor and dropped by the job that
  // send() queues, not by the destructor.
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

// What one window needs. Signal handlers receive its bare address as user data, so it must stay
// put on the heap until the destroy signal has been handled. Window and view are borrowed
// pointers; GTK owns the widgets.
struct Win : WinBase {
  GtkShell* shell = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;  // our reference
  bool let_next_navigation_through = false;  // test hook only
  webview::OwnedFd dir_lock;                  // the window's directory, locked while it lives
};

// Keeps the windows by label. open() builds a Win and connects its signals; the end of an open
// window comes through GTK's destroy signal and on_destroyed(), where the Win is freed. Page calls
// go from on_message() to dispatch(), page loads are answered by serve(), and downloads pass
// through download_started(), decide_destination() and ended().
class GtkShell final : public EngineShell<Win> {
 public:
  GtkShell(context::Context ctx, Handlers h) : EngineShell(std::move(ctx), std::move(h)) {
    if (ctx_.default_icon && ctx_.default_icon->width > 0) {
      const auto& ic = *ctx_.default_icon;
      GBytes* bytes = g_bytes_new(ic.rgba.data(), ic.rgba.size());
      // Eight bits a channel with alpha makes four bytes a pixel, so a row is width * 4 bytes: 256
      // for a 64-pixel icon. The pixbuf holds its own reference to the bytes, so both can be
      // released below.
      GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(ic.width),
                                                static_cast<int>(ic.height), static_cast<int>(ic.width * 4));
      gtk_window_set_default_icon(pb);
      g_object_unref(pb);
      g_bytes_unref(bytes);
    }
    // GTK must be initialised with a display by now: the default settings and screen used here
    // exist only then.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window.tessary { background-color: #090B10; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  ~GtkShell() override {
    // Each destroy call below runs on_destroyed() before it returns, and that takes the window out
    // of wins_, which is what ends the loop. It has to happen in this destructor, while the
    // members on_destroyed() uses still exist.
    shutting_down();
    while (!wins_.empty()) gtk_widget_destroy(GTK_WIDGET(wins_.begin()->second->window));
    let_go_of_downloads();
  }

  Status open(const WindowSpec& spec) override;
  void destroy(std::string_view label) override {
    // The Win is freed by on_destroyed() during this call, so w is dangling afterwards. An unknown
    // label does nothing.
    if (Win* w = find(label)) gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  Status focus(std::string_view label) override {
    return with(label, [](Win& w) { gtk_window_present(w.window); });
  }
  Status show(std::string_view label) override {
    return with(label, [](Win& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
  }
  Status unminimize(std::string_view label) override {
    return with(label, [](Win& w) { gtk_window_deiconify(w.window); });
  }
  Status set_fullscreen(std::string_view label, bool on) override {
    return with(label, [on](Win& w) {
      // The wish is noted because the window manager answers later, through on_state_signal(),
      // which clears it. Until then set_resizable() goes by the wish and not by the old state.
      w.fullscreen_asked = on;
      if (on) {
        // Window managers may refuse full screen to a window of fixed size, so the limit is lifted
        // first; w.resizable still holds the program's wish for afterwards.
        gtk_window_set_resizable(w.window, TRUE);
        gtk_window_fullscreen(w.window);
      } else {
        gtk_window_unfullscreen(w.window);
        gtk_window_set_resizable(w.window, w.resizable);
      }
    });
  }
  Status set_resizable(std::string_view label, bool on) override {
    return with(label, [on](Win& w) {
      w.resizable = on;
      // In full screen, or on the way there, only the wish is stored. After set_fullscreen(true),
      // for example, set_resizable(false) leaves GTK alone, and on_state_signal() applies the
      // false once full screen ends.
      if (!w.fullscreen_asked.value_or(w.fullscreen)) gtk_window_set_resizable(w.window, on);
    });
  }
  Status set_title(std::string_view label, const std::string& title) override {
    return with(label, [&](Win& w) {
      w.title = title;
      gtk_window_set_title(w.window, title.c_str());
    });
  }
  void* native_window(std::string_view label) const override {
    const Win* w = find(label);
    return w ? w->window : nullptr;
  }
  unsigned long x11_window(std::string_view label) const override {
    const Win* w = find(label);
    GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
    // Zero stands for no X11 window: an unknown label, a window not yet realized, or a display
    // such as Wayland.
    return gw && GDK_IS_X11_WINDOW(gw) ? GDK_WINDOW_XID(gw) : 0;
  }
  std::string_view page_origin() const override { return kOrigin; }
  Status load_foreign_for_test(std::string_view label, std::string_view html, std::string_view base) override {
    return with(label, [&](Win& w) {
      w.let_next_navigation_through = true;
      webkit_web_view_load_html(w.view, std::string(html).c_str(), std::string(base).c_str());
    });
  }
  void run_for_test(std::string_view label, std::string_view body,
                    std::function<void(Result<std::string>)> done) override {
    Win* w = find(label);
    if (!w) return done((fail("window not found")));
    // On the heap because the answer comes after this function has returned. The callback takes
    // ownership in its first statement, so the error path frees it too.
    auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> f(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* e = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
          if (!v) {
            (*f)((fail(e ? e->message : "failed")));
            if (e) g_error_free(e);
            return;
          }
          GString_ t(jsc_value_to_json(v, 0));
          (*f)(std::string(t ? t.get() : "null"));
          g_object_unref(v);
        },
        cb);
  }

  // Signal bodies.
  void on_message(Win& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_destroyed(Win* w);
  bool on_delete(Win& w);
  void on_configure(Win& w, int width, int height) { resized(w, width, height); }
  void serve(WebKitURISchemeRequest* req);
  void download_started(WebKitDownload* d);
  bool decide_destination(WebKitDownload* d, const char* suggested);
  // A staged download that ended: no longer the shell's to end.
  void ended(WebKitDownload* d) {
    if (staged_.erase(d)) g_object_unref(d);
  }

 private:
  // Downloads still under way when the program goes: the engine ends them without a word, so
  // they are cancelled here and what they had taken goes.
  void let_go_of_downloads();
  std::set<WebKitDownload*> staged_;  // referenced until they end

  void evaluate(Win& w, const std::string& script) override {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  void close_window(Win& w) override { gtk_window_close(w.window); }
  void minimize(Win& w) override { gtk_window_iconify(w.window); }
  void toggle_maximize(Win& w) override {
    w.maximized ? gtk_window_unmaximize(w.window) : gtk_window_maximize(w.window);
  }
  void start_dragging(Win& w) override {
    // No GDK event is at hand here, so the pointer's position on the root window is asked for, and
    // the left button (1) is taken to be the one held.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
  }
  bool is_visible(const Win& w) const override { return gtk_widget_get_visible(GTK_WIDGET(w.window)); }
  bool is_focused(const Win& w) override { return gtk_window_is_active(w.window); }
  int scale_factor(const Win& w) const override { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }
  std::pair<int, int> inner_size(const Win& w) override {
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    // GTK measures in logical pixels and callers get device pixels: 800 by 600 at scale 2 becomes
    // 1600 by 1200.
    int f = scale_factor(w);
    return {width * f, height * f};
  }
};

ScriptReply::ScriptReply(std::shared_ptr<PostState> post, WebKitScriptMessageReply* reply, JSCContext* ctx)
    : post_(std::move(post)), reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}

void ScriptReply::send(std::string text) {
  // Copied out so that the job doesn't capture `this`: send() can be running from the destructor,
  // and the object may be gone by the time the job runs.
  WebKitScriptMessageReply* r = reply_;
  JSCContext* c = ctx_;
  // Once the loop has ended nothing is left to answer, and GTK objects must not be touched.
  post_job(post_, [r, c, text = settled_reply(std::move(text))] {
    JSCValue* v = jsc_value_new_from_json(c, text.c_str());
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(r);
    g_object_unref(c);
  });
}

// --- signal trampolines ---

gboolean on_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->shell->on_message(*w, value, reply);
  // TRUE tells WebKit the message is taken, which lets the answer come later through the reply
  // object.
  return TRUE;
}

void on_destroy_signal(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->shell->on_destroyed(w);
}

gboolean on_delete_signal(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  return w->shell->on_delete(*w) ? TRUE : FALSE;
}

gboolean on_state_signal(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (ev->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    w->fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    w->fullscreen_asked.reset();
    // Out of full screen, also when the window manager ended it: the program's wish holds again.
    if (!w->fullscreen) gtk_window_set_resizable(w->window, w->resizable);
  }
  w->maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean on_configure_signal(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  w->shell->on_configure(*w, width, height);
  return FALSE;
}

// Only the program's own pages may be shown: any other navigation, in any frame, is refused,
// and no page opens windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Win*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string_view u = uri ? uri : "";
      if (is_app_url(u)) return FALSE;
      // Downloads of data the page made itself (the file panel's saved files).
      if (u.starts_with("blob:") && is_app_url(u.substr(5))) return FALSE;
      if (w->let_next_navigation_through) {
        w->let_next_navigation_through = false;
        return FALSE;
      }
      TLOG_DEBUG(kWebviewLog, "refused a navigation away from the program's pages", log::field("window", w->label));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // A type WebKit can't show becomes a download instead, which then arrives at
      // download_started().
      if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

GtkWidget* on_create_signal(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) { static_cast<GtkShell*>(data)->serve(req); }

gboolean on_decide_destination(WebKitDownload* d, gchar* suggested, gpointer data) {
  return static_cast<GtkShell*>(data)->decide_destination(d, suggested) ? TRUE : FALSE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* d, gpointer data) {
  static_cast<GtkShell*>(data)->download_started(d);
}

// --- the shell ---

Status GtkShell::open(const WindowSpec& spec) {
  if (find(spec.label)) return (fail(fmt::format("a window labelled {} exists", spec.label)));
  auto w = std::make_unique<Win>();
  if (!spec.data_dir.empty()) {
    // Taken before any GTK object exists, so a failure leaves nothing to undo. The descriptor
    // moves into the Win and is closed when that is freed.
    auto lock = lock_dir(spec.data_dir);
    if (!lock) return fail(lock.error());
    w->dir_lock = std::move(*lock);
  }
  w->shell = this;
  w->label = spec.label;
  w->title = spec.title;
  w->decorated = spec.decorated;

  // Private: the data manager keeps page storage in memory; the directory only anchors what
  // WebKit insists on writing somewhere of its own.
  WebKitWebsiteDataManager* data = nullptr;
  if (!spec.data_dir.empty()) {
    data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "is-ephemeral", TRUE,
                                                    "base-data-directory", spec.data_dir.c_str(),
                                                    "base-cache-directory", spec.data_dir.c_str(), nullptr));
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  w->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(w->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Scheme handlers belong to a context, and each window has its own, so this is done for each
  // window. The handler gets the bare shell pointer, so the windows must go before the shell does.
  webkit_web_context_register_uri_scheme(w->context, std::string(kScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(w->context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());
  g_signal_connect(w->context, "download-started", G_CALLBACK(on_download_started), this);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string start = document_start_script(spec.label, spec.init_script);
  // Runs before the page's own scripts and only in the top frame, so frames inside the page don't
  // get window.__TESSARY_WINDOW__ or init_script run in them.
  WebKitUserScript* us = webkit_user_script_new(start.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // The page reaches this as window.webkit.messageHandlers.ipc.postMessage(), whose promise
  // ScriptReply settles. The name here and the detail after "::" in the signal must stay the same.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_message_signal), w.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w->context, "user-content-manager", ucm,
                                         "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  webkit_web_view_set_background_color(w->view, &kBackground);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create_signal), w.get());

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(w->window)), "tessary");
  gtk_window_set_title(w->window, spec.title.c_str());
  gtk_window_set_decorated(w->window, spec.decorated);
  gtk_window_set_resizable(w->window, spec.resizable);
  w->resizable = spec.resizable;
  gtk_window_set_keep_above(w->window, spec.always_on_top);
  gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  gtk_window_set_accept_focus(w->window, TRUE);
  if (!spec.maximizable && !spec.minimizable) gtk_window_set_type_hint(w->window, GDK_WINDOW_TYPE_HINT_DIALOG);
  if (spec.resizable) {
    // The default size is only where the window starts. The minimum is requested on the view, not
    // on the window, so it limits the page area.
    gtk_window_set_default_size(w->window, spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0)
      gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.min_width, spec.min_height);
  } else {
    // A window that can't be resized takes its child's request as its size.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.width, spec.height);
  }
  // The container takes over the view's floating reference, so destroying the window lets go of
  // the view as well.
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy_signal), w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_signal), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_state_signal), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure_signal), w.get());

  std::string url = std::string(kOrigin) + "/" + spec.page;
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(w->window));
  if (spec.focused) gtk_window_present(w->window);
  // Moving the unique_ptr doesn't move the Win itself, so the address given to the signals above
  // stays valid.
  wins_.emplace(spec.label, std::move(w));
  return {};
}

void GtkShell::on_destroyed(Win* w) {
  std::unique_ptr<Win> owned = take(w);
  if (!owned) return;
  // Copied because the Win is freed before window_gone() is called. Freeing it first also closes
  // dir_lock, so the directory's lock is already let go of when window_gone() runs.
  std::string label = owned->label;
  g_object_unref(owned->context);
  owned.reset();
  window_gone(label);
}

bool GtkShell::on_delete(Win& w) {
  // When the page takes the decision, the window stays open and no event is sent from here.
  // Otherwise CloseRequested goes out while the window still exists, and false then lets GTK
  // destroy it.
  if (page_decides_close(w)) return true;
  if (h_.window_event) h_.window_event(w.label, WindowEvent::CloseRequested);
  return false;
}

void GtkShell::on_message(Win& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Made before the address check, so that a refused call also gets an answer and the page's
  // promise isn't left waiting.
  auto r = std::make_shared<ScriptReply>(post_, reply, jsc_value_get_context(value));
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !is_app_url(uri)) {
    r->err(nlohmann::json("calls are accepted only from the program's own pages"));
    return;
  }
  GString_ text(jsc_value_to_json(value, 0));
  // Parsing doesn't throw: broken text gives a discarded value, and a value with no JSON form
  // gives null. dispatch() has to cope with both.
  dispatch(w, text ? nlohmann::json::parse(text.get(), nullptr, false) : nlohmann::json(), r);
}

void GtkShell::serve(WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  std::optional<context::Served> s;
  // An empty or missing path stands for the root. Addresses outside the app's origin are not
  // looked up and end in the same "not found" error as a page that can't be served.
  if (uri && is_app_url(uri)) s = context::serve(ctx_, path && *path ? path : "/");
  if (!s) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  // The body moves to a string on the heap, which the GBytes frees with its last reference: WebKit
  // may read the stream after this function has returned, and the text is not copied.
  auto* body = new std::string(std::move(s->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string ct(s->content_type);
  webkit_uri_scheme_response_set_content_type(resp, ct.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (s->csp) soup_message_headers_append(headers, "Content-Security-Policy", s->csp->c_str());
  soup_message_headers_append(headers, "Content-Type", ct.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkShell::download_started(WebKitDownload* d) {
  // Off until a private folder exists: decide_destination() turns it on just before it sets the
  // destination.
  webkit_download_set_allow_overwrite(d, FALSE);
  g_signal_connect(d, "decide-destination", G_CALLBACK(on_decide_destination), this);
}

// A download on its way. WebKit replaces its destination by removing it and creating it again,
// so it never writes at the claimed name itself: another download could claim that name in
// between. It writes into a private folder beside it, and the finished file is put in place.
struct StagedDownload {
  std::filesystem::path dest, dir;
  GtkShell* shell = nullptr;  // none once the shell has let go of it
  bool settled = false;
  // Let go of otherwise without "failed" or "finished": it didn't finish.
  ~StagedDownload() { settle(false); }
  std::filesystem::path file() const { return dir / "download"; }
  // The claimed name goes too when the download didn't finish.
  void settle(bool finished) {
    // The first call wins. WebKit emits "finished" after "failed" as well, so without this check a
    // failed download would go on to be placed as if it were complete.
    if (settled) return;
    settled = true;
    if (finished) {
      if (auto placed = place_download(file(), dest); !placed)
        TLOG_WARN(kWebviewLog, "can't save a window's download", log::field("error", placed.error().to_string()));
    } else {
      ::unlink(dest.c_str());
    }
    // The form with an error code doesn't throw on a failed removal, which matters because
    // settle() also runs from the destructor. The folder goes whether or not the download
    // finished.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

StagedDownload* staged_of(WebKitDownload* d) {
  return static_cast<StagedDownload*>(g_object_get_data(G_OBJECT(d), "tessary-staged"));
}

void on_download_ended(WebKitDownload* d, bool finished) {
  StagedDownload* staged = staged_of(d);
  if (!staged) return;
  // Settled first, because ended() may drop the last reference and free `staged` with it. The
  // exchange leaves no shell for a later signal to find, so ended() is called once at most.
  staged->settle(finished);
  if (staged->shell) std::exchange(staged->shell, nullptr)->ended(d);
}

void GtkShell::let_go_of_downloads() {
  // The set is emptied first, and each shell pointer is cleared before the cancel, so a "failed"
  // signal raised by it can't reach ended() and release the same reference twice. settle(false)
  // covers a cancel that raises no signal at once; after a signal it does nothing.
  for (WebKitDownload* d : std::exchange(staged_, {})) {
    if (StagedDownload* staged = staged_of(d)) staged->shell = nullptr;
    webkit_download_cancel(d);
    if (StagedDownload* staged = staged_of(d)) staged->settle(false);
    g_object_unref(d);
  }
}

bool GtkShell::decide_destination(WebKitDownload* d, const char* suggested) {
  const std::filesystem::path folder = downloads_folder(h_);
  auto dest = claim_download_path(folder, suggested);
  std::string dir = (folder / ".tessary-download-XXXXXX").string();
  // mkdtemp() replaces the six X's in `dir` itself and isn't tried without a claimed name. If only
  // the folder fails, the claimed name is given back before the download is cancelled.
  if (!dest || !::mkdtemp(dir.data())) {
    if (dest) ::unlink(dest->c_str());
    webkit_download_cancel(d);
    return true;
  }
  // Owned by the download object, which deletes it when finalized. The extra reference kept in
  // staged_ holds both alive until the download ends or the shell lets go.
  auto* staged = new StagedDownload{*dest, dir, this};
  g_object_set_data_full(G_OBJECT(d), "tessary-staged", staged,
                         [](gpointer p) { delete static_cast<StagedDownload*>(p); });
  staged_.insert(static_cast<WebKitDownload*>(g_object_ref(d)));
  webkit_download_set_allow_overwrite(d, TRUE);
  webkit_download_set_destination(d, staged->file().c_str());
  g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) { on_download_ended(d, false); }),
                   nullptr);
  g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) { on_download_ended(d, true); }),
                   nullptr);
  return true;
}

}  // namespace
}  // namespace webkit_engine

// The context is copied for the shell and the handlers are moved into it. GTK must be initialised
// first, since the constructor uses the default screen.
Result<std::unique_ptr<Shell>> create_webkit_shell(const context::Context& ctx, Handlers handlers) {
  return std::unique_ptr<Shell>(new webkit_engine::GtkShell(ctx, std::move(handlers)));
}

}  // namespace tessary::app::shell::webview
