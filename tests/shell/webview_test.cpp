// The web-view layer on a private Xvfb, with each engine (Chromium, the default, and WebKitGTK):
// pages from the asset table, document-start globals, calls answered once, events into the page,
// and the lock on the program's origin.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shell/webview/owned_fd.h"
#include "app/shell/webview/webview.h"
#include "base/testing/log_capture.h"
#include "tests/shell/webview_fixture.h"
#include "tests/tray/session_bus.h"

namespace tessary::app::shell::webview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::children_named;
using testing::pump_for;
using testing::pump_until;

// The engines' threads (GLib's among them) read the environment while the tests below change it.
// glibc's setenv moves the array of variables when it adds one and frees the old array under any
// reader (a getenv on another thread crashed that way), and unsetenv shifts it under them. A
// variable that exists only has its value replaced, which a reader survives. So each variable the
// tests change exists before main, while the process has one thread, and afterwards the tests only
// replace its value: "" for none, and TMPDIR the directory its absence means.
[[maybe_unused]] const bool kEnvironmentDeclared = [] {
  ::setenv("TESSARY_WEBVIEW", "", 0);
  ::setenv("TESSARY_CHROMIUM_ARGS", "", 0);
  ::setenv("TMPDIR", "/tmp", 0);
  return true;
}();

// A loopback HTTP server that counts the requests it gets: a refused navigation never reaches it.
class CountingHttp {
 public:
  CountingHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[2048];
        pollfd pc{c, POLLIN, 0};
        if (::poll(&pc, 1, 1000) > 0 && ::read(c, buf, sizeof buf) > 0) ++requests;
        const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 14\r\n\r\n<p>foreign</p>";
        (void)!::write(c, kAnswer, sizeof kAnswer - 1);
        ::close(c);
      }
    });
  }
  ~CountingHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::atomic<int> requests{0};

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr char kPage[] =
    "<!DOCTYPE html><html><head><script src=\"./t.js\"></script></head>"
    "<body><div id=marker>app page</div></body></html>";
constexpr char kPageScript[] =
    "window.seen = {label: window.__TESSARY_WINDOW__ && window.__TESSARY_WINDOW__.label,"
    " lang: window.__TESSARY_LANG__};"
    "window.events = [];"
    "window.__TESSARY_IPC__ = {dispatch: function (n, p) { window.events.push([n, p]); }};"
    "window.call = function (cmd, args) {"
    "  return window.webkit.messageHandlers.ipc.postMessage({cmd: cmd, args: args || {}}); };";

class WebViewTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (auto why = testing::ensure_display(); !why.empty()) GTEST_SKIP() << why;
    ::setenv("TESSARY_WEBVIEW", GetParam().c_str(), 1);
    downloads_ = fs::temp_directory_path() / ("tessary-webview-test-dl-" + std::to_string(::getpid()));
    fs::remove_all(downloads_);
    make_shell();
  }
  // The shell under test, with handlers that note what they are told; the engine's browser is
  // looked up on PATH as it is now.
  void make_shell() {
    Handlers h;
    h.invoke = [this](Call& c) {
      calls.push_back(c.cmd);
      if (c.cmd == "echo") {
        c.reply->ok(json{{"label", c.label}, {"args", c.args}});
        return true;
      }
      if (c.cmd == "fail") {
        c.reply->err(json{{"kind", "failed"}, {"detail", "x"}});
        return true;
      }
      if (c.cmd == "drop") return true;  // the reply goes out of scope unanswered
      if (c.cmd == "ordered") {
        c.reply->ok(std::string(R"({"online":false,"code":null,"waiting":0})"));  // as written, not by name
        return true;
      }
      if (c.cmd == "malformed") {
        c.reply->ok(std::string("{\"a\":"));  // a handler's hand-written JSON, cut short
        return true;
      }
      if (c.cmd == "later") {
        auto r = c.reply;
        std::thread([r] { r->ok(json("from another thread")); }).detach();
        return true;
      }
      return false;
    };
    h.window_event = [this](std::string_view label, WindowEvent e) {
      window_events.push_back(std::string(label) + (e == WindowEvent::Destroyed ? ":destroyed" : ":close"));
      // The handler may end the window itself, as the program's handlers may.
      if (e == WindowEvent::CloseRequested && destroy_on_close) shell->destroy(std::string(label));
    };
    h.window_failed = [this](std::string_view label, const Error& why, bool opened) {
      failures.push_back(std::string(label) + (opened ? " (opened): " : ": ") + why.to_string());
    };
    h.exit_requested = [this](std::optional<int> code, bool* prevent) {
      exit_requests.push_back(code.value_or(-1));
      *prevent = true;
    };
    h.downloads_dir = [this] { return downloads_; };
    auto s = Shell::create(assets_.context(), std::move(h));
    ASSERT_TRUE(s) << s.error().to_string();
    shell = std::move(*s);
  }
  void TearDown() override {
    shell.reset();
    pump_for(std::chrono::milliseconds(50));
    fs::remove_all(downloads_);
    ::setenv("TESSARY_WEBVIEW", "", 1);
  }
  std::string page_url() const { return std::string(shell->page_origin()) + "/index.html"; }

  // Opens a window and waits until its page ran its script.
  void open(const std::string& label, std::string init = "window.__TESSARY_LANG__ = \"en\";") {
    WindowSpec spec;
    spec.label = label;
    spec.page = "index.html";
    spec.title = label;
    spec.width = 440;
    spec.height = 560;
    spec.resizable = false;
    spec.init_script = std::move(init);
    spec.data_dir = fs::temp_directory_path() / ("tessary-webview-test-" + label + std::to_string(::getpid()));
    dirs_.push_back(spec.data_dir);
    ASSERT_TRUE(shell->open(spec));
    ASSERT_TRUE(pump_until([&] {
      auto r = js(label, "return window.seen ? location.href : null", std::chrono::seconds(2));
      return r && r->is_string();
    })) << "the page never loaded";
  }

  // The page of "main" saves files of its own making, as the file panel does, one after the
  // other in one go.
  void save_from_page(const std::vector<std::string>& names) {
    js("main", "for (const n of " + json(names).dump() +
                   ") { var a = document.createElement('a'); a.download = n;"
                   " a.href = URL.createObjectURL(new Blob(['from the page'])); document.body.appendChild(a);"
                   " a.click(); } return 1");
  }
  void save_from_page(const std::string& name) { save_from_page(std::vector<std::string>{name}); }
  // "main" opened with the browser's own download behaviour set against the program over
  // DevTools; `pid` is its browser's, which shows its windows (0 when unknown).
  void open_with_the_browsers_behavior(long& pid) {
    open("main");
    fs::create_directories(downloads_);
    devtools("Page.setDownloadBehavior", {{"behavior", "default"}});
    ASSERT_TRUE(pump_until([&] { return shell->x11_window("main") != 0; }));
    pid = testing::x_window_pid(shell->x11_window("main"));
  }
  // The size of a file in the downloads folder, -1 when it isn't there (it may be in the middle
  // of its placing: nothing here throws).
  long long downloaded(const std::string& name) const {
    std::error_code ec;
    const auto n = fs::file_size(downloads_ / name, ec);
    return ec ? -1 : static_cast<long long>(n);
  }
  // A DevTools command sent to "main"'s page against the program, answered.
  void devtools(std::string_view method, const json& params) {
    auto set = std::make_shared<std::optional<Result<std::string>>>();
    shell->devtools_for_test("main", method, params, [set](Result<std::string> r) { *set = std::move(r); });
    ASSERT_TRUE(pump_until([&] { return set->has_value(); }));
    ASSERT_TRUE(**set) << (*set)->error().to_string();
  }

  // A window "main" whose directory exists already, private.
  WindowSpec spec_in_new_dir(const std::string& name) {
    WindowSpec spec;
    spec.label = "main";
    spec.data_dir = fs::temp_directory_path() / ("tessary-webview-test-" + name + std::to_string(::getpid()));
    dirs_.push_back(spec.data_dir);
    fs::create_directories(spec.data_dir);
    ::chmod(spec.data_dir.c_str(), 0700);
    return spec;
  }

  // The engine started again with `tmp` as the temporary directory: its start-up sweep looks
  // there.
  void restart_engine_in(const fs::path& tmp) {
    const std::string old_tmp = std::getenv("TMPDIR");  // declared above
    ::setenv("TMPDIR", tmp.c_str(), 1);
    shell.reset();
    make_shell();
    ::setenv("TMPDIR", old_tmp.c_str(), 1);
  }

  std::optional<json> js(const std::string& label, const std::string& body,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // The answer may come after we stopped waiting: it lands in memory the callback owns.
    auto out = std::make_shared<std::optional<Result<std::string>>>();
    shell->run_for_test(label, body, [out](Result<std::string> r) { *out = std::move(r); });
    if (!pump_until([&] { return out->has_value(); }, limit) || !**out) return std::nullopt;
    return json::parse(***out, nullptr, false);
  }
  json call(const std::string& label, const std::string& cmd, const json& args = json::object()) {
    auto r = js(label, "return await window.call(" + json(cmd).dump() + ", " + args.dump() + ")");
    return r.value_or(json("no answer"));
  }

  testing::TestAssets assets_{{{"/index.html", kPage}, {"/t.js", kPageScript}}};
  fs::path downloads_;
  std::vector<fs::path> dirs_;
  std::unique_ptr<Shell> shell;
  std::vector<std::string> calls;
  std::vector<std::string> window_events;
  std::vector<std::string> failures;
  std::vector<int> exit_requests;
  bool destroy_on_close = false;

 public:
  ~WebViewTest() override {
    for (auto& d : dirs_) fs::remove_all(d);
  }
};

TEST_P(WebViewTest, DocumentStartGlobalsPrecedeThePageAndTheDataDirectoryIsPrivate) {
  open("approval-17", "window.__TESSARY_LANG__ = \"en\"; window.__CORVANTIS_REQUEST__ = {\"sessionId\":\"17\"};");
  auto seen = js("approval-17", "return window.seen");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["label"], "approval-17");
  EXPECT_EQ((*seen)["lang"], "en");
  EXPECT_EQ(js("approval-17", "return location.href"), json(page_url()));
  EXPECT_EQ(js("approval-17", "return window.__CORVANTIS_REQUEST__.sessionId"), json("17"));
  EXPECT_EQ(js("approval-17", "return document.getElementById('marker').textContent"), json("app page"));
  // Page storage stays in memory: nothing in the window's directory ever holds what the page
  // stored, once the engine had the time to write it (both batch their writes for seconds).
  const std::string value = "private-value-" + std::to_string(::getpid());
  js("approval-17", "localStorage.setItem('k', '" + value + "'); return 1");
  struct stat st{};
  ASSERT_EQ(::stat(dirs_.back().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  pump_for(std::chrono::seconds(6));
  std::vector<std::string> stored;
  for (auto& e : fs::recursive_directory_iterator(dirs_.back())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(value) != std::string::npos) stored.push_back(e.path());
  }
  EXPECT_TRUE(stored.empty()) << stored.front();
}

TEST_P(WebViewTest, CallsAreAnsweredOnceWithOkOrErr) {
  open("main");
  struct Case {
    std::string cmd;
    json args;
    json answer;
  };
  const std::vector<Case> cases = {
      {"echo", {{"x", "é\u2028</script>"}}, {{"ok", {{"label", "main"}, {"args", {{"x", "é\u2028</script>"}}}}}}},
      {"fail", json::object(), {{"err", {{"kind", "failed"}, {"detail", "x"}}}}},
      {"drop", json::object(), {{"err", "the call was dropped"}}},
      {"malformed", json::object(), {{"err", "invalid reply"}}},
      {"later", json::object(), {{"ok", "from another thread"}}},
      {"Echo", json::object(), {{"err", "command Echo not found"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("main", c.cmd, c.args), c.answer) << c.cmd;
  // Malformed messages never reach the program's handler.
  auto bad = js("main", "return await window.webkit.messageHandlers.ipc.postMessage({cmd: 5})");
  ASSERT_TRUE(bad);
  EXPECT_TRUE((*bad).contains("err"));
  bad = js("main", "return await window.webkit.messageHandlers.ipc.postMessage('echo')");
  ASSERT_TRUE(bad);
  EXPECT_TRUE((*bad).contains("err"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "echo"), 1);
  // An answer the program wrote itself reaches the page with its members in the order written
  // (the commands' replies have an order of their own, not the names' order). WebKitGTK's
  // message reply moves a null member to the end, which no page relies on.
  if (GetParam() == "chromium") {
    EXPECT_EQ(js("main", "return JSON.stringify(await window.call('ordered'))"),
              json(R"({"ok":{"online":false,"code":null,"waiting":0}})"));
  }
}

// Every window looks the same before and under its page: the windows' dark background where the
// page draws none, the dark colour scheme for the page, and the dark variant for the frame.
TEST_P(WebViewTest, AWindowIsDarkWhereItsPageDrawsNothing) {
  open("quick");
  EXPECT_EQ(js("quick", "return matchMedia('(prefers-color-scheme: dark)').matches"), json(true));
  std::optional<testing::XShot> shot;
  // The page's first frame may be a moment behind its script.
  ASSERT_TRUE(pump_until([&] {
    shot = testing::x_screenshot(shell->x11_window("quick"));
    if (!shot || shot->width < 100) return false;
    std::size_t at = (static_cast<std::size_t>(shot->height - 20) * shot->width + shot->width / 2) * 3;
    return shot->rgb[at] == 9 && shot->rgb[at + 1] == 11 && shot->rgb[at + 2] == 16;
  }, std::chrono::seconds(20))) << "no #090B10 below the page's text";
}

TEST_P(WebViewTest, FrameworkCommandsFollowTheGrantsOfTheCallingWindow) {
  open("approval-3");
  EXPECT_TRUE(call("approval-3", "plugin:window|minimize", {{"label", "approval-3"}}).contains("err"));
  EXPECT_TRUE(call("approval-3", "plugin:event|listen", {{"event", "x"}, {"target", "approval-3"}}).contains("ok"));
  EXPECT_TRUE(call("approval-3", "plugin:nope|x").contains("err"));
  open("other");
  EXPECT_TRUE(call("other", "plugin:event|listen", {{"event", "x"}}).contains("err"));
  EXPECT_TRUE(call("other", "echo").contains("ok")) << "the program's commands are open to every window";
}

TEST_P(WebViewTest, EventPayloadsArriveIntactAndNothingInThemRuns) {
  open("quick");
  const std::vector<json> payloads = {
      json("quote \" and backslash \\ and </script><script>window.pwned=1</script>"),
      json("\u2028\u2029 line separators, control \x01\x1f and tab\t"),
      json("\"};window.pwned=2;//"),
      json{{"name", "<img src=x onerror=window.pwned=3>"}, {"n", 1}},
  };
  for (const auto& p : payloads) shell->emit_to("quick", "quick-status", p);
  ASSERT_TRUE(pump_until([&] {
    auto n = js("quick", "return window.events.length");
    return n && *n == json(payloads.size());
  }));
  auto got = js("quick", "return window.events");
  ASSERT_TRUE(got);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ((*got)[i][0], "quick-status");
    EXPECT_EQ((*got)[i][1], payloads[i]) << i;
  }
  EXPECT_EQ(js("quick", "return typeof window.pwned"), json("undefined"));
}

TEST_P(WebViewTest, NoNavigationLeavesTheProgramsOrigin) {
  CountingHttp http;
  open("main");
  const std::string u = json(http.url()).dump();
  const std::vector<std::string> attempts = {
      "var a = document.createElement('a'); a.href = " + u + "; document.body.appendChild(a); a.click();",
      "location.assign(" + u + ");",
      "location.href = " + u + ";",
      "window.open(" + u + ");",
      "var f = document.createElement('form'); f.method = 'POST'; f.action = " + u +
          "; document.body.appendChild(f); f.submit();",
      "var i = document.createElement('iframe'); i.src = " + u + "; document.body.appendChild(i);",
  };
  for (const auto& a : attempts) {
    js("main", a + " return 1");
    pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(js("main", "return location.href"), json(page_url())) << a;
  }
  EXPECT_EQ(http.requests.load(), 0);
  EXPECT_EQ(shell->labels(), std::vector<std::string>{"main"}) << "window.open made a window";
}

// Documents the browser makes without a request (about:blank, a blob of the page's own making)
// keep the origin's look but are no page of the program: their calls go unanswered by the
// program. Chromium then brings the window's page back (WebKitGTK refuses about:blank outright
// and leaves a blob document in place, as it must for downloads).
TEST_P(WebViewTest, ADocumentMadeWithoutARequestGetsNoCallsAndThePageReturns) {
  open("main");
  const std::string call_at_once =
      "<script>window.webkit.messageHandlers.ipc.postMessage({cmd: 'echo', args: {}})</script><p>made</p>";
  const std::vector<std::string> attempts = {
      "location.href = 'about:blank';",
      "location.href = URL.createObjectURL(new Blob([" + json(call_at_once).dump() + "], {type: 'text/html'}));",
  };
  for (const auto& a : attempts) {
    js("main", "window.before = 1; " + a + " return 1");
    if (GetParam() != "chromium") {
      pump_for(std::chrono::seconds(1));
      continue;
    }
    // Back at the page: a fresh document of it (the one the navigation left is gone).
    EXPECT_TRUE(pump_until([&] {
      auto r = js("main", "return location.href + ' ' + (window.before === 1) + ' ' + !!window.seen",
                  std::chrono::seconds(2));
      return r && *r == json(page_url() + " false true");
    })) << a;
  }
  pump_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(calls.empty()) << calls.front();
  if (GetParam() == "chromium") {
    EXPECT_TRUE(call("main", "echo").contains("ok"));
  }
}

TEST_P(WebViewTest, ADocumentAtAnotherOriginIsRefusedEveryCall) {
  open("main");
  ASSERT_TRUE(shell->load_foreign_for_test("main", "<p>elsewhere</p>", "http://127.0.0.1:9/"));
  ASSERT_TRUE(pump_until([&] { return js("main", "return location.href") == json("http://127.0.0.1:9/"); }));
  for (const std::string cmd : {"echo", "plugin:event|listen", "plugin:window|close"}) {
    auto r = js("main", "return await window.webkit.messageHandlers.ipc.postMessage({cmd: " + json(cmd).dump() +
                            ", args: {event: 'x'}})");
    ASSERT_TRUE(r) << cmd;
    EXPECT_TRUE(r->contains("err")) << cmd;
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(shell->exists("main"));
}

TEST_P(WebViewTest, ClosingTheLastWindowAsksToExitWithoutACode) {
  open("quick");
  open("approval-1");
  shell->destroy("approval-1");
  EXPECT_TRUE(exit_requests.empty());
  ASSERT_TRUE(pump_until([&] { return shell->x11_window("quick") != 0; }));
  // A close request from the window system: the handler hears it, then the window goes.
  testing::x_close(shell->x11_window("quick"));
  ASSERT_TRUE(pump_until([&] { return !shell->exists("quick"); }));
  EXPECT_EQ(window_events, (std::vector<std::string>{"approval-1:destroyed", "quick:close", "quick:destroyed"}));
  EXPECT_EQ(exit_requests, std::vector<int>{-1});
}

TEST_P(WebViewTest, AHandlerMayDestroyTheWindowItIsToldOf) {
  open("quick");
  open("main");
  destroy_on_close = true;
  ASSERT_TRUE(pump_until([&] { return shell->x11_window("quick") != 0; }));
  testing::x_close(shell->x11_window("quick"));
  ASSERT_TRUE(pump_until([&] { return !shell->exists("quick"); }));
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(window_events, (std::vector<std::string>{"quick:close", "quick:destroyed"}));
  EXPECT_TRUE(call("main", "echo").contains("ok"));
}

// Two downloads of one name take the next free names beside a file of the user's. A name once
// taken stays until its content is there (watched with inotify): were it removed and made
// again, another download could take it in between. They take the program's route from the
// first: no dialog of the browser ever had to be closed for them.
TEST_P(WebViewTest, DownloadsTakeAFreeNameAndNeverReplaceAFile) {
  tessary::testing::LogCapture log;
  open("main");
  // Opening a window makes no downloads folder: only a download does.
  EXPECT_FALSE(fs::exists(downloads_));
  // The name's folders are dropped (WebKitGTK hands them over, Chromium turns them into "_.._").
  const std::string base = GetParam() == "webkit" ? "report" : "_.._report";
  fs::create_directories(downloads_);
  { std::ofstream(downloads_ / (base + ".txt")) << "mine"; }
  const OwnedFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.get(), 0);
  ASSERT_GE(::inotify_add_watch(watch.get(), downloads_.c_str(), IN_DELETE | IN_MOVED_FROM), 0);
  for (int i = 0; i < 2; ++i) save_from_page("../../report.txt");
  ASSERT_TRUE(pump_until([&] { return downloaded(base + " (1).txt") == 13 && downloaded(base + " (2).txt") == 13; }))
      << [&] {
    std::string names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(downloads_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      names += it->path().filename().string() + "; ";
    return names;
  }();
  std::ifstream in(downloads_ / (base + ".txt"));
  std::string mine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(mine, "mine");
  EXPECT_FALSE(fs::exists(downloads_.parent_path() / "report.txt"));
  std::vector<std::string> gone;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
      const auto* e = reinterpret_cast<inotify_event*>(p);
      std::string name = e->len ? e->name : "";
      if (name.starts_with(base)) gone.push_back(name);
    }
  }
  EXPECT_TRUE(gone.empty()) << "names removed while taken: " << ::testing::PrintToString(gone);
  EXPECT_FALSE(log.has("kept refusing a part of the bridge")) << log.text();
  EXPECT_FALSE(log.has("waited on the browser's own Save dialog")) << log.text();
  // A part refused while the page wasn't active yet and taken when asked again is no fault: how
  // often a start meets it is told, not judged.
  if (const auto again = log.count("refused a part of the bridge for now"); again > 0) {
    RecordProperty("bridge_parts_asked_again", static_cast<int>(again));
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
      if (line.find("refused a part of the bridge for now") != std::string::npos) std::cout << line << "\n";
  }
}

// A download cut off without a word from the engine (the program going away in its middle):
// nothing is left in the downloads folder but whole files, neither the name it took nor its
// private folder beside it.
TEST_P(WebViewTest, ADownloadCutOffLeavesNothingBehind) {
  if (GetParam() != "webkit") GTEST_SKIP() << "Chromium writes its downloads in the window's own folder";
  open("main");
  constexpr long long kSize = 256LL << 20;
  js("main", "var part = new Uint8Array(1 << 20), parts = []; for (var i = 0; i < 256; ++i) parts.push(part);"
             "var a = document.createElement('a'); a.download = 'big.bin';"
             "a.href = URL.createObjectURL(new Blob(parts)); document.body.appendChild(a); a.click(); return 1");
  ASSERT_TRUE(pump_until([&] { return downloaded("big.bin") >= 0; }));
  // Under way: its name taken, empty, its bytes going to its private folder beside it.
  auto writing = [&] {
    for (auto& e : fs::directory_iterator(downloads_))
      if (e.path().filename().string().starts_with(".tessary-download-")) return true;
    return false;
  };
  ASSERT_TRUE(writing());
  shell.reset();
  // Cut off, not over: a finished download would have stayed, whole, and tested nothing here.
  EXPECT_NE(downloaded("big.bin"), kSize) << "the download was over before the shell went";
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(downloads_))
    if (!(e.is_regular_file() && e.file_size() == kSize)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// A download the browser saved elsewhere than where the program had it write (its download
// behaviour changed behind the program, here through DevTools as a stand-in for a browser that
// dropped it) is logged, and the behaviour is set again: the next download lands.
TEST_P(WebViewTest, ADownloadThatWentElsewhereIsToldAndTheNextLands) {
  if (GetParam() != "chromium") GTEST_SKIP() << "WebKitGTK asks the program for every download's destination";
  open("main");
  const fs::path elsewhere = downloads_.string() + "-elsewhere";
  fs::create_directories(elsewhere);
  std::shared_ptr<void> cleanup(nullptr, [&](void*) { fs::remove_all(elsewhere); });
  devtools("Page.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", elsewhere.string()}});
  tessary::testing::LogCapture log;
  save_from_page("first.txt");
  ASSERT_TRUE(pump_until([&] { return log.has("a window's download did not reach the program's folder"); }))
      << log.text();
  save_from_page("second.txt");
  ASSERT_TRUE(pump_until([&] { return downloaded("second.txt") == 13; }));
  EXPECT_TRUE(fs::exists(elsewhere / "first.txt"));
}

// The browser's own behaviour, set against the program over DevTools before a download starts:
// a stand-in for the one the program set falling out of force, which a busy machine showed. The
// browser then asks where to save in a dialog of its own; the file lands all the same, no dialog
// stays, nothing of the browser's copy is left, and the next download lands as usual.
TEST_P(WebViewTest, ADownloadTheBrowserAsksAboutLandsAndNoDialogStays) {
  if (GetParam() != "chromium") GTEST_SKIP() << "WebKitGTK asks the program for every download's destination";
  long pid = 0;
  open_with_the_browsers_behavior(pid);
  ASSERT_GT(pid, 0);
  tessary::testing::LogCapture log;
  save_from_page("asked.txt");
  ASSERT_TRUE(pump_until([&] { return downloaded("asked.txt") == 13; })) << log.text();
  EXPECT_TRUE(log.has("a window's download waited on the browser's own Save dialog")) << log.text();
  EXPECT_TRUE(pump_until([&] { return testing::x_windows_of(pid).size() == 1; }));
  save_from_page("next.txt");
  ASSERT_TRUE(pump_until([&] { return downloaded("next.txt") == 13; })) << log.text();
  EXPECT_TRUE(pump_until([&] {
    for (auto& e : fs::directory_iterator(downloads_))
      if (e.path().filename().string().starts_with(".")) return false;
    return true;
  })) << "the browser's own copy was left";
  EXPECT_EQ(testing::x_windows_of(pid).size(), 1u);
}

// Two downloads started together with the browser's own behaviour set against the program (as
// above): the browser asks about one at a time, the second's dialog coming up only once the
// first's is closed. Each file lands once, and no dialog stays once the browser has let go of
// both (its hidden copies gone).
TEST_P(WebViewTest, TwoDownloadsTheBrowserAsksAboutLandOnceAndNoDialogStays) {
  if (GetParam() != "chromium") GTEST_SKIP() << "WebKitGTK asks the program for every download's destination";
  long pid = 0;
  open_with_the_browsers_behavior(pid);
  ASSERT_GT(pid, 0);
  tessary::testing::LogCapture log;
  save_from_page(std::vector<std::string>{"one.txt", "two.txt"});
  ASSERT_TRUE(pump_until([&] { return downloaded("one.txt") == 13 && downloaded("two.txt") == 13; })) << log.text();
  auto names = [&] {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(downloads_)) out.insert(e.path().filename().string());
    return out;
  };
  EXPECT_TRUE(pump_until([&] {
    auto n = names();
    return n.size() == 2 && testing::x_windows_of(pid).size() == 1;
  })) << ::testing::PrintToString(names()) << " windows " << testing::x_windows_of(pid).size() << "\n" << log.text();
  // A dialog that came up late would be there by now.
  pump_for(std::chrono::seconds(2));
  EXPECT_EQ(names(), (std::set<std::string>{"one.txt", "two.txt"}));
  EXPECT_EQ(testing::x_windows_of(pid).size(), 1u) << log.text();
}

// A chooser the page opens to send a file (an <input type=file> clicked by a script run over
// DevTools as a user's gesture, standing in for the user's click, which the browser requires)
// while a download waits behind the browser's Save dialog (the browser's own behaviour set
// against the program, as above): the download is saved by the program all the same, and the
// chooser stays until its user closes it, after which no dialog stays. GTK drops the closes asked
// of the Save dialog while the chooser, modal and opened after it, is up, so the dialog waits
// there, and the watch goes on looking (and asking) until the chooser is closed. On a busy
// machine the chooser may come only after the Save dialog was closed, when nothing watches for
// dialogs any more: the test then has nothing to show and is skipped.
TEST_P(WebViewTest, AChooserThePageOpensStaysWhileADownloadIsTaken) {
  if (GetParam() != "chromium") GTEST_SKIP() << "WebKitGTK asks the program for every download's destination";
  long pid = 0;
  open_with_the_browsers_behavior(pid);
  ASSERT_GT(pid, 0);
  // The browser's dialog of that title, 0 when none is up.
  auto dialog = [&](std::string_view title) -> unsigned long {
    for (unsigned long w : testing::x_windows_of(pid))
      if (auto info = testing::x_window_info(w); info && info->title == title) return w;
    return 0;
  };
  tessary::testing::LogCapture log;
  save_from_page("asked.txt");
  ASSERT_TRUE(pump_until([&] { return dialog("Save File") != 0 || downloaded("asked.txt") == 13; })) << log.text();
  devtools("Runtime.evaluate", {{"expression", "var i = document.createElement('input'); i.type = 'file';"
                                               " document.body.appendChild(i); i.click(); 1"},
                                {"userGesture", true}});
  ASSERT_TRUE(pump_until([&] { return dialog("Open File") != 0; })) << log.text();
  if (dialog("Save File") == 0)
    GTEST_SKIP() << "the chooser came only once the download's dialog had gone: no watch looked at it";
  ASSERT_TRUE(pump_until([&] { return downloaded("asked.txt") == 13; })) << log.text();
  EXPECT_TRUE(log.has("a window's download waited on the browser's own Save dialog")) << log.text();
  // The watch looks every 100 ms while the download isn't over for the browser: a close it
  // asks of the chooser would have come by now.
  pump_for(std::chrono::seconds(1));
  const unsigned long chooser = dialog("Open File");
  ASSERT_NE(chooser, 0u) << "the page's chooser was closed\n" << log.text();
  // The Save dialog still up: the browser hasn't ended the download, so the watch, which stops
  // only once it has, was looking all through that second. Without it the chooser's staying
  // would show nothing.
  ASSERT_NE(dialog("Save File"), 0u) << "the download's dialog went while the chooser was up\n" << log.text();
  testing::x_close(chooser);
  // The Save dialog then goes only because the watch asks again: GTK keeps none of the closes it
  // dropped.
  EXPECT_TRUE(pump_until([&] { return testing::x_windows_of(pid).size() == 1; })) << log.text();
  EXPECT_TRUE(pump_until([&] {
    for (auto& e : fs::directory_iterator(downloads_))
      if (e.path().filename() != "asked.txt") return false;
    return true;
  })) << "the browser's own copy was left";
}

// A desktop whose browser asks the file-chooser portal where to save: a private session bus
// with the portal and its GTK back end on it, as a desktop session starts them (the desktop's
// name routes the portal to that back end). The browser's Save dialog is then the portal's, a
// window of another process, transient for the browser's window. The download lands all the
// same and no dialog stays.
TEST_P(WebViewTest, ADownloadThePortalAsksAboutLandsAndNoDialogStays) {
  if (GetParam() != "chromium") GTEST_SKIP() << "WebKitGTK asks the program for every download's destination";
  for (const char* p : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gtk"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " isn't installed";
  // Nothing else of the machine's is started on the bus: no document store mounted in a home.
  auto bus = testing::SessionBus::start(false);
  ASSERT_TRUE(bus) << bus.error();
  const char* display = std::getenv("DISPLAY");
  const std::vector<std::string> env = {"DISPLAY=" + std::string(display ? display : ""),
                                        "DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "XDG_CURRENT_DESKTOP=GNOME",
                                        "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin", "HOME=" + downloads_.string()};
  auto back_end = testing::Helper::start({"/usr/libexec/xdg-desktop-portal-gtk", "--replace"}, env);
  ASSERT_TRUE(back_end) << back_end.error();
  ASSERT_TRUE(bus->wait_owner("org.freedesktop.impl.portal.desktop.gtk", std::chrono::seconds(20)));
  auto portal = testing::Helper::start({"/usr/libexec/xdg-desktop-portal", "--replace"}, env);
  ASSERT_TRUE(portal) << portal.error();
  ASSERT_TRUE(bus->wait_owner("org.freedesktop.portal.Desktop", std::chrono::seconds(20)));
  // The browser finds the bus and the desktop in its environment, as a desktop session's programs
  // do; the test's own stays as it is under the threads that read it.
  shell->set_browser_environment_for_test(
      {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}, {"XDG_CURRENT_DESKTOP", "GNOME"}});
  long pid = 0;
  open_with_the_browsers_behavior(pid);
  ASSERT_GT(pid, 0);
  tessary::testing::LogCapture log;
  save_from_page("asked.txt");
  bool portal_dialog = false;
  ASSERT_TRUE(pump_until([&] {
    if (!testing::x_windows_of(back_end->pid()).empty()) portal_dialog = true;
    return downloaded("asked.txt") == 13;
  })) << log.text();
  // A browser that asks no portal shows its own dialog, the case of the test before.
  if (!portal_dialog) GTEST_SKIP() << "the browser asked no file-chooser portal where to save";
  EXPECT_TRUE(log.has("a window's download waited on the browser's own Save dialog")) << log.text();
  EXPECT_TRUE(pump_until([&] { return testing::x_windows_of(back_end->pid()).empty(); }));
  EXPECT_EQ(testing::x_windows_of(pid).size(), 1u);
}

// The developer-tools keys, typed as a user would (XTEST through xdotool): no second window of
// the browser stays, so nobody at the keyboard gets a console in the page.
TEST_P(WebViewTest, TheDeveloperToolsKeysOpenNothing) {
  if (GetParam() != "chromium") GTEST_SKIP() << "WebKitGTK's inspector is switched off in its settings";
  open("main");
  js("main", "window.keys = []; addEventListener('keydown', function (e) { window.keys.push(e.key); }, true); return 1");
  ASSERT_TRUE(pump_until([&] { return shell->x11_window("main") != 0; }));
  unsigned long xid = shell->x11_window("main");
  long pid = testing::x_window_pid(xid);
  ASSERT_GT(pid, 0);
  // The window takes the keyboard some time after it shows: the keys go again until the page
  // has seen them, so they surely reached the browser.
  for (const char* keys : {"F12", "ctrl+shift+i"}) {
    std::string cmd = "xdotool windowfocus --sync " + std::to_string(xid) + " key " + keys + " >/dev/null 2>&1";
    std::string seen = std::string("return window.keys.includes(") + (keys[0] == 'F' ? "'F12'" : "'I'") + ")";
    EXPECT_TRUE(pump_until([&] {
      if (std::system(cmd.c_str()) != 0) return false;
      return pump_until([&] { return js("main", seen) == json(true); }, std::chrono::seconds(2));
    })) << keys;
  }
  // The tools' window would come within this time and stay; ours is closed as it comes.
  pump_for(std::chrono::seconds(4));
  ASSERT_TRUE(pump_until([&] { return testing::x_windows_of(pid).size() == 1; }, std::chrono::seconds(20)));
  pump_for(std::chrono::seconds(1));
  EXPECT_EQ(testing::x_windows_of(pid).size(), 1u);
  EXPECT_TRUE(shell->exists("main"));
}

// A descriptor the program holds without close-on-exec (as the console's sockets are) stays
// out of the browser: only the pipe passes.
TEST_P(WebViewTest, TheBrowserGetsNoneOfTheProgramsDescriptors) {
  if (GetParam() != "chromium") GTEST_SKIP() << "a browser process of its own is Chromium's";
  const fs::path marker = fs::temp_directory_path() / ("tessary-webview-test-fd-" + std::to_string(::getpid()));
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC, on purpose
  ASSERT_GE(fd, 0);
  open("main");
  auto browsers = children_named("--remote-debugging-pipe");
  ASSERT_EQ(browsers.size(), 1u);
  std::vector<std::string> held;
  for (auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(browsers[0]) / "fd")) {
    std::error_code ec;
    fs::path to = fs::read_symlink(e.path(), ec);
    int n = std::atoi(e.path().filename().c_str());
    if (to == marker || n > 4) held.push_back(e.path().filename().string() + " -> " + to.string());
  }
  ::close(fd);
  fs::remove(marker);
  // The browser opens descriptors of its own above 4; ours is what matters.
  EXPECT_TRUE(std::none_of(held.begin(), held.end(), [&](const std::string& h) {
    return h.find(marker.string()) != std::string::npos;
  })) << ::testing::PrintToString(held);
}

// A page that crashes ends its window as a close does: a close request first, so what waits on
// the window's answer (an approval prompt) is declined rather than left waiting.
TEST_P(WebViewTest, ACrashedPageIsToldAsACloseRequest) {
  if (GetParam() != "chromium") GTEST_SKIP() << "a crashed WebKitGTK web process leaves its window in place";
  open("approval-5");
  auto browsers = children_named("--remote-debugging-pipe");
  ASSERT_EQ(browsers.size(), 1u);
  int killed = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || ::getpgid(pid) != browsers[0]) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (text.find("--type=renderer") != std::string::npos && ::kill(pid, SIGKILL) == 0) ++killed;
  }
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(pump_until([&] { return !shell->exists("approval-5"); }));
  EXPECT_EQ(window_events, (std::vector<std::string>{"approval-5:close", "approval-5:destroyed"}));
}

// A browser that stops reading its pipe holds up nothing in the program: what its window is sent
// waits until the browser reads again, then arrives whole and in order. The browser's group is
// stopped while 4 MiB of events go to the window; a watchdog continues it after 30 s, so a
// write that waited for the browser would return only then.
TEST_P(WebViewTest, AStoppedBrowserHoldsUpNothing) {
  if (GetParam() != "chromium") GTEST_SKIP() << "the WebKitGTK back end has no pipe to a browser";
  open("quick");
  auto browsers = children_named("--remote-debugging-pipe");
  ASSERT_EQ(browsers.size(), 1u);
  const pid_t group = ::getpgid(browsers[0]);
  ASSERT_EQ(::kill(-group, SIGSTOP), 0);
  std::atomic<bool> sent{false}, continued{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    continued = true;
    ::kill(-group, SIGCONT);
  });
  const std::string pad(256 * 1024, 'x');
  for (int i = 0; i < 16; ++i) shell->emit_to("quick", "quick-status", json{{"i", i}, {"pad", pad}});
  const bool held_up = continued.load();
  sent = true;
  watchdog.join();
  EXPECT_FALSE(held_up) << "sending to a stopped browser waited for it";
  ASSERT_TRUE(pump_until([&] {
    auto n = js("quick", "return window.events.length");
    return n && *n == json(16);
  }));
  EXPECT_EQ(js("quick", "return window.events.map(e => e[1].i + ':' + e[1].pad.length).join(' ')"),
            json("0:262144 1:262144 2:262144 3:262144 4:262144 5:262144 6:262144 7:262144 8:262144 9:262144 "
                 "10:262144 11:262144 12:262144 13:262144 14:262144 15:262144"));
}

// A browser past its pipe's bound (here: more than 128 MiB of ours left unread while it is
// stopped) ends its window as a failure, also once the window's page is open: not a close
// request, which a prompt would take for its user's answer.
TEST_P(WebViewTest, ABrowserPastItsPipesBoundFailsItsOpenWindow) {
  if (GetParam() != "chromium") GTEST_SKIP() << "the WebKitGTK back end has no pipe to a browser";
  open("approval-9");
  ASSERT_EQ(children_named("--remote-debugging-pipe").size(), 1u);
  tessary::testing::LogCapture log;
  ASSERT_TRUE(testing::overfill_stopped_browser(*shell, "approval-9", "--remote-debugging-pipe"));
  ASSERT_TRUE(pump_until([&] { return !shell->exists("approval-9"); }));
  EXPECT_TRUE(window_events.empty()) << ::testing::PrintToString(window_events);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("approval-9 (opened): ")) << failures[0];
  EXPECT_TRUE(log.has("a window's browser was ended")) << log.text();
}

// A browser that can't start fails its window: not a close (which would decline a prompt or end
// a quick copy as if its user had closed it) but a failure that says how the browser ended.
// The chromium on PATH is a stand-in that exits at once, as one without a usable sandbox does.
TEST_P(WebViewTest, ABrowserThatCantStartFailsItsWindowAndIsLogged) {
  if (GetParam() != "chromium") GTEST_SKIP() << "the WebKitGTK back end starts no browser";
  const fs::path bin = fs::temp_directory_path() / ("tessary-webview-test-bin-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  std::ofstream(bin / "chromium") << "#!/bin/sh\nexit 3\n";
  fs::permissions(bin / "chromium", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  shell.reset();
  make_shell();
  ::setenv("PATH", path.c_str(), 1);
  tessary::testing::LogCapture log;
  WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.data_dir = fs::temp_directory_path() / ("tessary-webview-test-main" + std::to_string(::getpid()));
  dirs_.push_back(spec.data_dir);
  ASSERT_TRUE(shell->open(spec));
  ASSERT_TRUE(pump_until([&] { return !shell->exists("main"); }));
  EXPECT_TRUE(window_events.empty()) << ::testing::PrintToString(window_events);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("main: ") && failures[0].find("exit status 3") != std::string::npos)
      << failures[0];
  EXPECT_TRUE(log.has("a window's browser ended before the window opened")) << log.text();
  EXPECT_EQ(exit_requests, std::vector<int>{-1}) << "the last window went";
  fs::remove_all(bin);
}

// Without chromium the windows still open, in the engine that is built in, and the log names
// what is missing.
TEST_P(WebViewTest, WithoutChromiumTheWindowsUseTheBuiltInEngine) {
  if (GetParam() != "chromium") GTEST_SKIP() << "the choice of the default engine";
  const fs::path bin = fs::temp_directory_path() / ("tessary-webview-test-nobin-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  tessary::testing::LogCapture log;
  shell.reset();
  make_shell();
  ::setenv("PATH", path.c_str(), 1);
  fs::remove_all(bin);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->page_origin(), "tessary://app");
  EXPECT_TRUE(log.has("chromium is not on PATH")) << log.text();
  open("quick");
  EXPECT_TRUE(call("quick", "echo").contains("ok"));
}

// What the program can't do for a window's directory is an error of that window, not the end of
// the program: here the browser's preferences can't be written (their folder is a file).
TEST_P(WebViewTest, AProfileThatCantBeWrittenFailsTheOpenOnly) {
  if (GetParam() != "chromium") GTEST_SKIP() << "WebKitGTK is handed no preferences";
  WindowSpec spec = spec_in_new_dir("prefs");
  std::ofstream(spec.data_dir / "Default") << "not a folder";
  auto r = shell->open(spec);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("can't open"), std::string::npos) << r.error().to_string();
  EXPECT_FALSE(shell->exists("main"));
}

// A window that can't be made lets go of its directory's lock whatever failed: here the
// process runs out of descriptors right after the lock took the last one.
TEST_P(WebViewTest, AWindowThatCantStartLetsGoOfItsDirectory) {
  if (GetParam() != "chromium") GTEST_SKIP() << "WebKitGTK starts no process of its own";
  WindowSpec spec = spec_in_new_dir("fds");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Every descriptor below `top` taken, then one let go: the lock's.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < 400;) fillers.push_back(fd);
  const int top = fillers.back() + 1;
  ::close(fillers.back());
  fillers.pop_back();
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(top);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = shell->open(spec);
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : fillers) ::close(fd);
  EXPECT_FALSE(r);
  EXPECT_FALSE(shell->exists("main"));
  int fd = ::open(spec.data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the window's lock is still held";
  ::close(fd);
}

// A window's browser leaves nothing in the temporary directory (its singleton socket's folder
// among what it may leave) once its window closed, nor once the program ended. A private folder
// stands in for the system's.
TEST_P(WebViewTest, ABrowserLeavesNothingInTheTemporaryDirectory) {
  if (GetParam() != "chromium") GTEST_SKIP() << "a browser process of its own is Chromium's";
  const fs::path tmp = fs::temp_directory_path() / ("tessary-webview-test-tmp-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const std::string old_tmp = std::getenv("TMPDIR");  // declared above
  ::setenv("TMPDIR", tmp.c_str(), 1);
  shell.reset();
  make_shell();
  open("approval-1");
  shell->destroy("approval-1");
  open("main");
  shell.reset();  // the program ends
  ::setenv("TMPDIR", old_tmp.c_str(), 1);
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(tmp)) {
    // The windows' own directories are the program's; what is in them is the browser's.
    if (std::find(dirs_.begin(), dirs_.end(), e.path()) == dirs_.end()) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  fs::remove_all(tmp);
}

// Started as root, the browsers run without their sandbox: said once, not for every window.
TEST_P(WebViewTest, RunningWithoutTheSandboxIsSaidOnce) {
  if (GetParam() != "chromium") GTEST_SKIP() << "the sandbox is the browser's";
  if (::geteuid() != 0) GTEST_SKIP() << "a user's browsers keep their sandbox";
  tessary::testing::LogCapture log;
  shell.reset();
  make_shell();
  open("quick");
  open("approval-2");
  const std::string text = log.text();
  std::size_t n = 0;
  for (auto at = text.find("without its sandbox"); at != std::string::npos; at = text.find("without its sandbox", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << text;
}

// TESSARY_CHROMIUM_ARGS adds how the browser draws, and nothing that opens it to other programs
// or weakens it: a debugging port any local user could drive, another program for its
// renderers, no web security.
TEST_P(WebViewTest, TheBrowsersSwitchesFromTheEnvironmentAreOnlyDrawingOnes) {
  if (GetParam() != "chromium") GTEST_SKIP() << "the switches are the browser's";
  ::setenv("TESSARY_CHROMIUM_ARGS",
           "--remote-debugging-port=0 --disable-gpu --renderer-cmd-prefix=/bin/true --disable-web-security "
           "remote-debugging-address=0.0.0.0",
           1);
  tessary::testing::LogCapture log;
  open("main");
  ::setenv("TESSARY_CHROMIUM_ARGS", "", 1);
  auto browsers = children_named("--remote-debugging-pipe");
  ASSERT_EQ(browsers.size(), 1u);
  std::ifstream cmd(fs::path("/proc") / std::to_string(browsers[0]) / "cmdline");
  std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', ' ');
  EXPECT_NE(text.find("--disable-gpu "), std::string::npos) << text;
  EXPECT_NE(text.find("--no-proxy-server"), std::string::npos) << text;
  for (const char* refused : {"remote-debugging-port", "renderer-cmd-prefix", "disable-web-security",
                              "remote-debugging-address"}) {
    EXPECT_EQ(text.find(refused), std::string::npos) << refused;
    EXPECT_TRUE(log.has(refused)) << refused;
  }
}

// What a killed program leaves. The program is this binary again, running the case below: a
// shell with one window whose profile the engine makes itself, and the loop running, until it
// is killed. It uses the display of the test that starts it.
constexpr char kHolderEnv[] = "TESSARY_TEST_WINDOW_HOLDER";

TEST(WebViewHolder, OpensAWindowAndWaitsToBeKilled) {
  const char* ready = std::getenv(kHolderEnv);
  if (!ready) GTEST_SKIP() << "run by Engines/WebViewTest.WhatAKilledProgramLeftIsSweptAtTheNextStart/chromium";
  testing::TestAssets assets{{{"/index.html", kPage}, {"/t.js", kPageScript}}};
  Handlers h;
  h.window_failed = [](std::string_view, const Error& why, bool) { ADD_FAILURE() << why.to_string(); };
  auto s = Shell::create(assets.context(), std::move(h));
  ASSERT_TRUE(s) << s.error().to_string();
  WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  ASSERT_TRUE((*s)->open(spec));
  // What the holder saw, said if the page never answers: the asks the window took and the
  // answers, the last of them, and what the window's browser process was doing.
  struct Seen {
    int asked = 0, answered = 0;
    std::string last = "none";
  };
  auto seen = std::make_shared<Seen>();
  const bool loaded = pump_until([&] {
    ++seen->asked;
    (*s)->run_for_test("main", "return window.seen ? 1 : location.href", [seen](const Result<std::string>& r) {
      ++seen->answered;
      seen->last = r.has_value() ? r.value() : "error: " + r.error().to_string();
    });
    pump_for(std::chrono::milliseconds(200));
    return seen->last == "1";
  });
  ASSERT_TRUE(loaded) << [&] {
    std::ostringstream out;
    out << "the page never answered: window " << ((*s)->exists("main") ? "open" : "gone") << ", its X window "
        << (*s)->x11_window("main") << ", asked " << seen->asked << ", answered " << seen->answered << ", last answer "
        << seen->last << "; browser:";
    for (pid_t pid : children_named("--remote-debugging-pipe")) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat"), wchan("/proc/" + std::to_string(pid) + "/wchan");
      std::string line, waits;
      std::getline(stat, line);
      std::getline(wchan, waits);
      const auto close = line.rfind(')');
      out << " pid " << pid << " state " << (close == std::string::npos ? "?" : line.substr(close + 2, 1))
          << " waiting in " << (waits.empty() ? "-" : waits);
    }
    return out.str();
  }();
  std::ofstream(std::string(ready) + ".tmp") << "ready";
  fs::rename(std::string(ready) + ".tmp", ready);
  for (;;) pump_for(std::chrono::seconds(1));
}

// The window's profile and its browser's TMPDIR (`tessary-browser-*`) are locked by the program
// for its life: killed with SIGKILL, none of its own clean-up runs, and the next start of the
// engine removes what it left, while what a program that still runs holds stays.
TEST_P(WebViewTest, WhatAKilledProgramLeftIsSweptAtTheNextStart) {
  if (GetParam() != "chromium") GTEST_SKIP() << "the browsers' directories are Chromium's";
  // Short: the browser's socket lies three folders below it.
  const fs::path tmp = fs::temp_directory_path() / ("tessary-killed-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  auto leftovers = [&] {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("tessary-")) out.insert(e.path().filename().string());
    return out;
  };
  struct Program {
    pid_t pid = -1;
    std::set<std::string> dirs;
  };
  auto start = [&](const std::string& name) {
    Program p;
    const fs::path ready = tmp / name;
    const std::set<std::string> before = leftovers();
    p.pid = testing::start_this_binary("WebViewHolder.OpensAWindowAndWaitsToBeKilled",
                                       {{"TMPDIR", tmp.string()}, {kHolderEnv, ready.string()}});
    EXPECT_TRUE(pump_until([&] { return fs::exists(ready); }, std::chrono::seconds(90))) << name << " never opened";
    fs::remove(ready);
    for (const auto& d : leftovers())
      if (!before.contains(d)) p.dirs.insert(d);
    return p;
  };
  // The browser and every helper of it, whatever group they are in: what carries its TMPDIR or
  // holds a file in its directories.
  auto browser_processes = [&](const Program& p) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0 || pid == ::getpid() || !testing::runs(pid)) continue;
      std::ifstream env(e.path() / "environ");
      std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      bool theirs = false;
      for (const auto& d : p.dirs) {
        const std::string under = (tmp / d).string();
        theirs = theirs || (d.starts_with("tessary-browser-") && text.find("TMPDIR=" + under + '\0') != std::string::npos);
        for (auto& f : fs::directory_iterator(e.path() / "fd", ec))
          theirs = theirs || fs::read_symlink(f.path(), ec).string().starts_with(under + "/");
      }
      if (theirs) out.push_back(pid);
    }
    return out;
  };
  auto kill_program = [&](Program& p) {
    if (p.pid <= 0) return;
    ::kill(p.pid, SIGKILL);
    ::waitpid(std::exchange(p.pid, -1), nullptr, 0);
    // Its browser ends with it. A helper may still write its state on the way out (the sweep
    // would then meet a folder that fills as it empties it): each is stopped by its pid first.
    EXPECT_TRUE(pump_until([&] {
      auto left = browser_processes(p);
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      return left.empty();
    }, std::chrono::seconds(30)));
  };

  Program dead = start("dead");
  Program live = start("live");
  // Whatever fails below, both programs end with the test.
  std::shared_ptr<void> stop(nullptr, [&](void*) {
    kill_program(dead);
    kill_program(live);
    std::error_code ec;  // a sweep may still be at work in it
    fs::remove_all(tmp, ec);
  });
  ASSERT_EQ(dead.dirs.size(), 2u) << ::testing::PrintToString(dead.dirs);
  ASSERT_EQ(live.dirs.size(), 2u) << ::testing::PrintToString(live.dirs);
  ASSERT_FALSE(browser_processes(dead).empty());
  kill_program(dead);
  // The sweep runs beside the engine's start: what it removes is waited for. One that took a
  // live program's directories would never get there.
  restart_engine_in(tmp);
  EXPECT_TRUE(pump_until([&] { return leftovers() == live.dirs; }))
      << "the killed program's are gone, the live one's stay: " << ::testing::PrintToString(leftovers());
  kill_program(live);
  restart_engine_in(tmp);
  EXPECT_TRUE(pump_until([&] { return leftovers().empty(); })) << ::testing::PrintToString(leftovers());
}

// A big profile that a killed program left takes a while to remove, and the first window doesn't
// wait for it. Stand-in for a removal that takes long: one held back for as long as the test
// likes, by a fanotify permission mark on the leftover that stops whoever opens it until the
// test answers (such marks need CAP_SYS_ADMIN: skipped without). The sweep is held at the
// leftover, then a window opens and loads; only then is the sweep let go, and the leftover goes.
// The answer also goes after a minute without the page, which only keeps an engine whose start
// waits for its sweep from hanging the test.
TEST_P(WebViewTest, TheFirstWindowDoesNotWaitForTheStartUpSweep) {
  if (GetParam() != "chromium") GTEST_SKIP() << "the browsers' directories are Chromium's";
  const fs::path tmp = fs::temp_directory_path() / ("tessary-held-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  const fs::path leftover = tmp / "tessary-browser-Held00";  // a name the engine makes
  fs::create_directories(leftover / "Default");
  std::ofstream(leftover / "Default" / "Cache") << "x";
  OwnedFd fan(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC));
  if (fan.get() < 0) {
    fs::remove_all(tmp);
    GTEST_SKIP() << "fanotify's permission events are refused here: " << std::strerror(errno);
  }
  if (::fanotify_mark(fan.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, leftover.c_str()) != 0) {
    fs::remove_all(tmp);
    GTEST_SKIP() << "no fanotify permission events on this kernel: " << std::strerror(errno);
  }
  // Answers every open of the leftover: another process's at once, ours (the sweep's) once the
  // page is up.
  std::atomic<bool> held{false}, page_up{false}, gave_up{false}, stop{false};
  std::thread answerer([&] {
    while (!stop) {
      pollfd p{fan.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      alignas(fanotify_event_metadata) char buf[4096];
      ssize_t got = ::read(fan.get(), buf, sizeof buf);
      auto* m = reinterpret_cast<const fanotify_event_metadata*>(buf);
      for (; got > 0 && FAN_EVENT_OK(m, got); m = FAN_EVENT_NEXT(m, got)) {
        if (m->pid == ::getpid()) {
          held = true;
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
          while (!page_up && !stop) {
            if (std::chrono::steady_clock::now() > give_up) {
              gave_up = true;
              break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }
        fanotify_response r{m->fd, FAN_ALLOW};
        (void)!::write(fan.get(), &r, sizeof r);
        if (m->fd >= 0) ::close(m->fd);
      }
    }
  });
  // Whatever fails below: the answerer ends, and the mark with its descriptor (an open still
  // waiting is then let through) before the folder goes.
  std::shared_ptr<void> cleanup(nullptr, [&](void*) {
    stop = true;
    answerer.join();
    fan.reset();
    std::error_code ec;  // a sweep let through here may be removing the leftover too
    fs::remove_all(tmp, ec);
  });

  restart_engine_in(tmp);
  ASSERT_TRUE(pump_until([&] { return held.load(); })) << "the sweep never reached the leftover";
  open("main");
  EXPECT_TRUE(fs::exists(leftover)) << "swept before the window opened";
  page_up = true;
  EXPECT_FALSE(gave_up) << "the first window waited for the sweep";
  EXPECT_TRUE(pump_until([&] { return !fs::exists(leftover); })) << "the leftover stays";
}

INSTANTIATE_TEST_SUITE_P(Engines, WebViewTest, ::testing::Values("chromium", "webkit"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tessary::app::shell::webview
