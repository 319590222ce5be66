// Run: build/bench/shell/bench_shell (it starts its own Xvfb). Each pair runs in the same
// process on the same display; compare the shell's figure with the bare one beside it.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/context/assets.h"
#include "app/context/context.h"
#include "app/shell/approvals.h"
#include "app/shell/desktop.h"
#include "tests/shell/webview_fixture.h"

using namespace tessary;
using namespace tessary::app;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Goes into the script's loop and also into the divisor of the round-trip benchmarks, so both
// change together. The calls are awaited one after another: a run of 400 ms is 400 / 1000 / 500 =
// 0.0008 s, or 800 microseconds per call.
constexpr int kCallsPerRun = 500;
// The page's loop: `kCallsPerRun` awaited calls, the elapsed time in milliseconds.
const std::string kLoop = "const t0 = performance.now(); for (let i = 0; i < " + std::to_string(kCallsPerRun) +
                          "; i++) await window.webkit.messageHandlers.ipc.postMessage({cmd: 'quick_status', args: {}});"
                          " return performance.now() - t0;";

// Ignores every command, so a Desktop runs without a real host behind it. The benchmarks change
// the status themselves instead.
struct BenchHost final : shell::HostControl {
  void kick_all() override {}
  void new_code() override {}
  void answer(std::uint64_t, bool) override {}
  void new_pairing_code() override {}
  void forget_paired() override {}
};

// Turns the main loop until `done`, sleeping inside the loop until its next event rather than
// polling, so a round trip is timed as it completes. Every `done` here is set by something that
// this loop dispatches (a page's callback, a window event, a job posted to this loop).
bool pump_blocking(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool expired = false;
  // The timer does two jobs: it sets `expired`, and it wakes the blocking iteration below, which
  // could otherwise sleep past the limit when no other event comes.
  guint timer = g_timeout_add(static_cast<guint>(limit.count()), +[](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    return G_SOURCE_REMOVE;
  }, &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  // The timer points at a local variable, so it must be gone before this returns. If it has fired,
  // G_SOURCE_REMOVE has already removed it and its id is no longer valid.
  if (!expired) g_source_remove(timer);
  // Asked once more, so a condition met in the same turn as the timeout still counts as success.
  return done();
}

// Built on the first call and shared by the shell's Desktop and bare_scheme(), so both sides of a
// pair serve the same assets.
const context::Context& real_context() {
  static context::Context ctx = *context::generate_context(context::embedded_assets());
  return ctx;
}

// main() makes the first call, so the directory is named after the parent process. A forked child
// inherits the initialised static and uses the same path, although its own pid differs.
fs::path bench_dir() {
  static fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("tessary-shell-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }();
  return d;
}

// `installed` stands in for the real check of whether this is an installed copy. Returns null when
// the desktop can't start, which callers have to test.
std::unique_ptr<shell::Desktop> make_desktop(bool installed) {
  shell::DesktopOptions o;
  o.runtime_dir = bench_dir();
  o.args = {"tessary"};
  o.service.is_installed_copy = [installed] { return installed; };
  o.start_host = [](app::state::HostShared) { return std::make_unique<BenchHost>(); };
  auto d = std::make_unique<shell::Desktop>(std::move(o));
  if (auto s = d->start(real_context()); !s) return nullptr;
  return d;
}

// --- bare WebKitGTK: the same page from the same table, a handler that answers at once ---

void bare_scheme(WebKitURISchemeRequest* req, gpointer) {
  auto s = context::serve(real_context(), webkit_uri_scheme_request_get_path(req));
  // The page's bytes aren't copied again: the GBytes points into this heap string and its free
  // function deletes the string once the last reference is gone. A local string would be destroyed
  // while WebKit may still be reading.
  auto* body = new std::string(std::move(s->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(req, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   std::string(s->content_type).c_str());
  // The request keeps its own reference to the stream, and the stream keeps one to the bytes, so
  // only this function's references are dropped here.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers with a fixed object inside the signal handler, so the bare figure holds WebKit's message
// passing and this small JSON parse, with no lookup of state. Returning TRUE tells WebKit that the
// reply is taken care of.
gboolean bare_answer(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* r = jsc_value_new_from_json(jsc_value_get_context(v),
                                        R"({"ok":{"online":false,"code":null,"pairing":null,"technicians":[],"waiting":0}})");
  webkit_script_message_reply_return_value(reply, r);
  g_object_unref(r);
  return TRUE;
}

// A window with one web view that loads a single page. `finished` is set at the end of the load
// and never reset. The signal handler holds `this`, so the object must stay at its address while
// the window exists.
struct BareWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool finished = false;
  // `viewer_cache`: the cache model the shell's windows use (a single document, no page cache).
  // `start_script`: runs at document start, as the shell's globals do.
  explicit BareWindow(const char* page, bool viewer_cache = false, const std::string& start_script = "") {
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    if (viewer_cache) webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme has to be known to this context before the load below. Marking it secure lets the
    // page count as a secure context, as an https page would.
    webkit_web_context_register_uri_scheme(ctx, "tessary", bare_scheme, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "tessary");
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
    // The signal's detail after "::" must equal the name registered on the line above. The page
    // reaches the same handler as messageHandlers.ipc, which is what kLoop calls.
    g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(bare_answer), nullptr);
    if (!start_script.empty()) {
      WebKitUserScript* us = webkit_user_script_new(start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
    // The context can be set only at construction, so both objects are passed as properties here.
    // The view takes its own references, which is why the local ones are released next.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_unref(ctx);
    // Connected before the load starts, so its end can't be missed.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<BareWindow*>(self)->finished = true;
                     }),
                     this);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_size_request(GTK_WIDGET(view), 460, 430);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, page);
    gtk_widget_show_all(window);
  }
  // Destroying the top-level window also destroys the web view inside it.
  ~BareWindow() { gtk_widget_destroy(window); }
};

// Returns the page's own measure in milliseconds for the whole loop, or -1.0 when the script fails
// or the limit passes. The script runs as the body of an async function, which is why kLoop may
// use await and return.
double run_loop(WebKitWebView* view) {
  auto ms = new std::optional<double>();  // owned by the callback, which may come late
  webkit_web_view_call_async_javascript_function(
      view, kLoop.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        *static_cast<std::optional<double>*>(data) = v ? jsc_value_to_double(v) : -1.0;
        if (v) g_object_unref(v);
      },
      ms);
  // The optional stays empty until the callback runs, so a failed script, stored as -1.0, also
  // ends the wait. After a timeout the callback may still write to `ms`, so it can't be deleted on
  // that path.
  if (!pump_blocking([&] { return ms->has_value(); }, std::chrono::seconds(60))) return -1.0;  // leaks `ms` on purpose
  double r = **ms;
  delete ms;
  return r;
}

// Relies on the web view being the window's direct child, and on a window with this label existing
// at the time of the call.
WebKitWebView* view_of(shell::Desktop& d, const std::string& label) {
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(d.shell().native_window(label))));
}

// One desktop serves all the shell benchmarks that need the quick window. It is built on the first
// call, and a failed start is remembered as null. The extra half second after the load lets the
// page's first work end before anything is timed.
shell::Desktop* quick_desktop() {
  static std::unique_ptr<shell::Desktop> d = [] {
    auto p = make_desktop(false);
    testing::pump_until([&] { return p && !webkit_web_view_is_loading(view_of(*p, "quick")); });
    testing::pump_for(std::chrono::milliseconds(500));
    return p;
  }();
  return d.get();
}

// Resident memory of an idle installed copy (its tray, no window), measured in a
// child so that nothing of the other benchmarks counts.
void BM_IdleInstalledCopyRss(benchmark::State& st) {
  for (auto _ : st) {
    int fds[2];
    if (::pipe(fds) != 0) return st.SkipWithError("pipe");
    pid_t pid = ::fork();
    // The child builds its own desktop. This benchmark is registered first, so with the default
    // order the parent hasn't yet built quick_desktop(), and the child's figure doesn't include
    // its memory.
    if (pid == 0) {
      ::close(fds[0]);
      // The desktop starts as an installed copy and its loop turns for three seconds, so the
      // start's work is over when the memory is read.
      auto d = make_desktop(true);
      testing::pump_for(std::chrono::seconds(3));
      std::ifstream in("/proc/self/status");
      std::string line;
      long kb = -1;
      while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) kb = std::stol(line.substr(6));
      (void)!::write(fds[1], &kb, sizeof kb);
      ::_exit(0);
    }
    ::close(fds[1]);
    // Stays -1 if the child ends without writing: the parent has closed its own write end, so
    // read() then returns at end of file instead of waiting forever.
    long kb = -1;
    (void)!::read(fds[0], &kb, sizeof kb);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    // VmRSS is given in kB, so 51200 becomes 50 MiB. The counter is the result here; the
    // iteration's time is mostly the child's wait.
    st.counters["rss_MiB"] = static_cast<double>(kb) / 1024.0;
  }
}
BENCHMARK(BM_IdleInstalledCopyRss)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_QuickStatusRoundTrip_Shell(benchmark::State& st) {
  shell::Desktop* d = quick_desktop();
  if (!d) return st.SkipWithError("no desktop");
  for (auto _ : st) st.SetIterationTime(run_loop(view_of(*d, "quick")) / 1000.0 / kCallsPerRun);
}
BENCHMARK(BM_QuickStatusRoundTrip_Shell)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

void BM_QuickStatusRoundTrip_BareWebKit(benchmark::State& st) {
  // Loads the quick page that the shell's window shows and waits the same half second after it, so
  // the two round-trip figures start from a similar state.
  BareWindow w("tessary://app/index.html#quick");
  testing::pump_until([&] { return w.finished; });
  testing::pump_for(std::chrono::milliseconds(500));
  for (auto _ : st) st.SetIterationTime(run_loop(w.view) / 1000.0 / kCallsPerRun);
}
BENCHMARK(BM_QuickStatusRoundTrip_BareWebKit)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

void BM_RequestToApprovalLoad_Shell(benchmark::State& st) {
  shell::Desktop* d = quick_desktop();
  if (!d) return st.SkipWithError("no desktop");
  // Raised before each use, so the first window is "approval-1001" and no label comes back. A
  // window left from an earlier round can't satisfy the exists() check.
  std::uint64_t id = 1000;
  for (auto _ : st) {
    ++id;
    std::string label = "approval-" + std::to_string(id);
    bool finished = false;
    auto t0 = std::chrono::steady_clock::now();
    // The timed path starts with the status change: the shell is notified, opens the approval
    // window, and that window loads its page.
    d->status().modify_and_notify([&](app::state::StatusView& v) {
      v.host.requests.push_back({id, {"bench", proto::IpAddr::v4(10, 0, 0, 1)}, ""});
    });
    pump_blocking([&] { return d->shell().exists(label); }, std::chrono::seconds(20));
    // The signal can be connected only once the window and its view exist, hence the two separate
    // waits. The handler writes to the local `finished`, which has to outlive the window.
    g_signal_connect(view_of(*d, label), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer f) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(f) = true;
                     }),
                     &finished);
    pump_blocking([&] { return finished; }, std::chrono::seconds(20));
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // Taking the request away closes the window. Waiting for that keeps the handler from outliving
    // `finished` and the next round from overlapping this one; the time was already recorded
    // above.
    d->status().modify_and_notify([&](app::state::StatusView& v) { v.host.requests.clear(); });
    testing::pump_until([&] { return !d->shell().exists(label); });
  }
}
BENCHMARK(BM_RequestToApprovalLoad_Shell)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Argument 1: the bare window takes the shell's cache model too. Argument 2: besides, the page
// gets a request as the shell gives it, so it draws the same prompt (without one it draws none).
void BM_RequestToApprovalLoad_BareWebKit(benchmark::State& st) {
  const std::string request =
      "window.__TESSARY_LANG__ = \"pt\"; window.__CORVANTIS_REQUEST__ = " +
      shell::approval_request_json({1, {"bench", proto::IpAddr::v4(10, 0, 0, 1)}, ""}) + ";";
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    // Argument 0 gives the default cache model and no script, 1 adds the cache model, and 2 adds
    // the request as well. The window is destroyed at the end of the round, after its time has
    // been taken.
    BareWindow w("tessary://app/index.html#approval", st.range(0) != 0, st.range(0) == 2 ? request : "");
    pump_blocking([&] { return w.finished; }, std::chrono::seconds(20));
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_RequestToApprovalLoad_BareWebKit)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything that opens a window. An empty string means that a display is ready;
  // otherwise the text says why not.
  if (auto why = testing::ensure_display(); !why.empty()) {
    std::fprintf(stderr, "no display: %s\n", why.c_str());
    return 1;
  }
  ::setenv("TESSARY_CONFIG", (bench_dir() / "config.toml").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_dir());
  return 0;
}
