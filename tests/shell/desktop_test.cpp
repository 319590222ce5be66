// The desktop application on a private Xvfb with the real front end and a scripted host: the
// quick-support window, the console window and the mode switch, approval prompts, the commands
// as pages call them, and the exit; what the windows look like on the screen, and under a window
// manager; and the application's own console in a session with a real host.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "app/config/protect.h"
#include "app/context/assets.h"
#include "app/context/context.h"
#include "app/os/instance_lock.h"
#include "app/config/console_store.h"
#include "app/config/devices.h"
#include "app/config/toml_doc.h"
#include "app/console/connection_fixture.h"
#include "app/service/pipe_client.h"
#include "app/service/pipe_server.h"
#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/watch.h"
#include "base/testing/log_capture.h"
#include "link/secure/crypto.h"
#include "link/trust/trust.h"
#include "tests/controller/rig.h"
#include "tests/fixtures/process.h"
#include "tests/tray/session_bus.h"
#include "app/shell/desktop.h"
#include "app/shell/quick.h"
#include "app/shell/tray/actions.h"
#include "app/shell/tray/fake.h"
#include "app/shell/tray/menu.h"
#include "tests/shell/webview_fixture.h"

namespace tessary::app::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::pump_for;
using testing::pump_until;

constexpr char kLoopbackServer[] = "server = \"127.0.0.1:9\"\n";

struct ScriptedHost final : HostControl {
  struct Log {
    int kicks = 0;
    std::vector<std::pair<std::uint64_t, bool>> answers;
    // A host that takes this long to stop and then writes config.toml, as an aborting host may.
    std::chrono::milliseconds slow_stop{0};
  };
  explicit ScriptedHost(std::shared_ptr<Log> l) : log(std::move(l)) {}
  ~ScriptedHost() override {
    if (log->slow_stop.count() == 0) return;
    std::this_thread::sleep_for(log->slow_stop);
    (void)config::store_console_identity("c2xvdyBzdG9w");
  }
  void kick_all() override { ++log->kicks; }
  void new_code() override {}
  void answer(std::uint64_t id, bool allow) override { log->answers.emplace_back(id, allow); }
  void new_pairing_code() override {}
  void forget_paired() override {}
  std::shared_ptr<Log> log;
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::ensure_display(); !why.empty()) GTEST_SKIP() << why;
    root_ = fs::temp_directory_path() / ("tessary-desktop-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "rt");
    ::chmod((root_ / "rt").c_str(), 0700);
    // No copy under test reaches the built-in relay: a loopback port where nothing listens.
    ::setenv("TESSARY_CONFIG", (root_ / "config.toml").c_str(), 1);
    std::ofstream(root_ / "config.toml") << kLoopbackServer;
    auto ctx = context::generate_context(context::embedded_assets());
    ASSERT_TRUE(ctx);
    ctx_ = std::move(*ctx);
  }
  void TearDown() override {
    desktop.reset();
    pump_for(std::chrono::milliseconds(50));
    // A closed window's directory is removed by a thread of its own, which may still be at it:
    // what vanishes meanwhile is no failure, and the tree is taken again until it is gone.
    std::error_code ec;
    for (int i = 0; i < 300 && fs::exists(root_, ec); ++i) {
      fs::remove_all(root_, ec);
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void start(std::vector<std::string> args = {"tessary"}) {
    DesktopOptions o;
    o.runtime_dir = root_ / "rt";
    o.args = std::move(args);
    o.watch_period = watch_period;
    o.start_host = [this](state::HostShared) {
      ++hosts_started;
      return std::make_unique<ScriptedHost>(log);
    };
    if (installed) {
      // The installed service, scripted: no agent ever answers unless the test serves one.
      o.service.is_installed_copy = [] { return true; };
      o.service.start_service = [this] {
        ++service_starts;
        return Status{};
      };
      o.service.stop_service = [this] {
        ++service_stops;
        return Status{};
      };
      o.service.spawn_pipe_client = spawn_pipe_client;
    }
    o.make_tray = [this](tray::TrayOptions t) -> Result<std::shared_ptr<tray::Tray>> {
      fake_tray = std::make_shared<tray::FakeTray>(t.events);
      return fake_tray;
    };
    desktop = std::make_unique<Desktop>(std::move(o));
    auto s = desktop->start(ctx_);
    ASSERT_TRUE(s) << s.error().to_string();
  }
  // A copy in controller mode with its console's page loaded.
  void start_with_console() {
    start();
    desktop->switch_mode(state::Mode::Controller);
    desktop->show_console();
    ASSERT_TRUE(pump_until([&] { return desktop->shell().exists("main"); }));
    ASSERT_TRUE(loaded("main"));
  }
  // Bounded generously: the console's bundle loads slowly on a loaded machine.
  bool loaded(const std::string& label) {
    return pump_until([&] {
      auto r = js(label, "return document.getElementById('root') && document.getElementById('root').children.length",
                  std::chrono::seconds(2));
      return r && r->is_number() && r->get<int>() > 0;
    }, std::chrono::seconds(60));
  }
  std::optional<json> js(const std::string& label, const std::string& body,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // The answer may come after we stopped waiting: it lands in memory the callback owns.
    auto out = std::make_shared<std::optional<Result<std::string>>>();
    desktop->shell().run_for_test(label, body, [out](Result<std::string> r) { *out = std::move(r); });
    if (!pump_until([&] { return out->has_value(); }, limit)) {
      js_failure = "none within the limit";
      return std::nullopt;
    }
    if (!**out) {
      js_failure = (*out)->error().to_string();
      return std::nullopt;
    }
    return json::parse(***out, nullptr, false);
  }
  // Why the last js() gave nothing, for a failure's message.
  std::string js_failure;
  json call(const std::string& label, const std::string& cmd, const json& args = json::object()) {
    return js(label, "return await window.webkit.messageHandlers.ipc.postMessage({cmd: " + json(cmd).dump() +
                         ", args: " + args.dump() + "})")
        .value_or(json("no answer: " + js_failure));
  }
  // The window as the X server has it, once it is there (each engine's windows alike).
  testing::XWindowInfo xinfo(const std::string& label) {
    pump_until([&] { return desktop->shell().x11_window(label) != 0; });
    return testing::x_window_info(desktop->shell().x11_window(label)).value_or(testing::XWindowInfo{});
  }
  std::pair<int, int> size(const std::string& label) {
    auto i = xinfo(label);
    return {i.width, i.height};
  }
  // A close request from the window system.
  void close_window(const std::string& label) {
    ASSERT_TRUE(pump_until([&] { return desktop->shell().x11_window(label) != 0; }));
    testing::x_close(desktop->shell().x11_window(label));
  }
  void add_request(std::uint64_t id, std::string name) {
    desktop->status().modify_and_notify([&](state::StatusView& v) {
      v.host.requests.push_back({id, {std::move(name), proto::IpAddr::v4(192, 168, 1, 20)}, ""});
    });
  }
  void drop_request(std::uint64_t id) {
    desktop->status().modify_and_notify([&](state::StatusView& v) {
      std::erase_if(v.host.requests, [&](const state::Controller& c) { return c.session_id == id; });
    });
  }

  fs::path root_;
  context::Context ctx_;
  std::shared_ptr<ScriptedHost::Log> log = std::make_shared<ScriptedHost::Log>();
  int hosts_started = 0;
  std::chrono::milliseconds watch_period{3000};
  bool installed = false;
  decltype(ServiceOps::spawn_pipe_client) spawn_pipe_client;
  std::atomic<int> service_starts{0}, service_stops{0};
  std::shared_ptr<tray::FakeTray> fake_tray;
  std::unique_ptr<Desktop> desktop;
};

TEST_F(DesktopTest, QuickCopyShowsItsWindowAndTheCodesThatReachIt) {
  start();
  ASSERT_TRUE(desktop->quick());
  ASSERT_TRUE(desktop->shell().exists("quick"));
  EXPECT_FALSE(fake_tray) << "a quick copy has no tray";
  EXPECT_EQ(hosts_started, 1);
  EXPECT_EQ(size("quick"), (std::pair<int, int>{440, 560}));
  ASSERT_TRUE(loaded("quick"));
  desktop->status().modify_and_notify([](state::StatusView& v) {
    v.host.code = 482913;
    v.host.pairing = "135790";
  });
  EXPECT_TRUE(pump_until([&] {
    auto t = js("quick", "return document.body.innerText");
    return t && t->is_string() && t->get<std::string>().find("482 913") != std::string::npos &&
           t->get<std::string>().find("135 790") != std::string::npos;
  })) << js("quick", "return document.body.innerText").value_or(json()).dump();
  EXPECT_EQ(call("quick", "quick_status"),
            json::parse(R"({"ok":{"online":false,"code":482913,"pairing":"135790","technicians":[],"waiting":0}})"));
  EXPECT_EQ(call("quick", "quick_disconnect"), json::parse(R"({"ok":null})"));
  EXPECT_EQ(log->kicks, 1);
  // The quick directory is private and holds this copy's config when no override is set.
  ASSERT_TRUE(quick_dir());
  struct stat st{};
  ASSERT_EQ(::stat(quick_dir()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DesktopTest, ControllerModeOpensTheConsoleAndClosingItReturnsToHost) {
  // A stored identity (RFC 7748's Alice) is found and reused: its public key is the vector's.
  const std::array<std::uint8_t, 32> alice = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                                              0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                                              0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  const std::array<std::uint8_t, 32> alice_pub = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
                                                  0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
                                                  0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
  auto text = config::protect_secret(alice, config::SecretRole::ConsoleIdentity);
  ASSERT_TRUE(text);
  std::ofstream(root_ / "config.toml") << kLoopbackServer << "[controller]\nkeys = [\"" << *text << "\"]\n";

  start();
  desktop->switch_mode(state::Mode::Controller);
  EXPECT_EQ(desktop->console_public_key(), alice_pub);
  EXPECT_FALSE(desktop->has_host()) << "a copy that isn't installed stops hosting in Controller mode";
  desktop->show_console();
  ASSERT_TRUE(pump_until([&] { return desktop->shell().exists("main"); }));
  EXPECT_EQ(size("main"), (std::pair<int, int>{1360, 860}));
  EXPECT_TRUE(pump_until([&] { return !xinfo("main").decorated; }));
  ASSERT_TRUE(loaded("main"));
  auto url = call("main", "console_url");
  ASSERT_TRUE(url.contains("ok")) << url.dump();
  EXPECT_TRUE(url["ok"].get<std::string>().starts_with("ws://127.0.0.1:"));
  EXPECT_EQ(call("main", "console_url"), url) << "one listener for the process";

  desktop->shell().destroy("main");
  EXPECT_EQ(desktop->status().read([](const state::StatusView& v) { return v.mode; }), state::Mode::Host);
  EXPECT_FALSE(desktop->console_public_key());
  EXPECT_TRUE(desktop->has_host());
  EXPECT_EQ(hosts_started, 2);
  // Asking for the mode in force changes nothing.
  auto version = desktop->status().version();
  desktop->switch_mode(state::Mode::Host);
  EXPECT_EQ(desktop->status().version(), version);
}

// With none stored, the first switch to Controller makes an identity and saves it, and the next
// switch reuses it. Neither its secret nor the console's address reaches the log.
TEST_F(DesktopTest, ANewIdentityIsSavedAndReusedAndNeitherItNorTheConsoleAddressIsLogged) {
  tessary::testing::LogCapture lines;
  start();
  desktop->switch_mode(state::Mode::Controller);
  auto made = desktop->console_public_key();
  ASSERT_TRUE(made);
  ASSERT_TRUE(pump_until([] { return !config::load_console_identity().new_entry; })) << "the identity was never saved";
  const config::ConsoleIdentity saved = config::load_console_identity();
  EXPECT_EQ(link::crypto::x25519_public(link::Secret32{std::span<const std::uint8_t, 32>(saved.key)}), *made);
  desktop->switch_mode(state::Mode::Host);
  EXPECT_FALSE(desktop->console_public_key());
  desktop->switch_mode(state::Mode::Controller);
  EXPECT_EQ(desktop->console_public_key(), made) << "the saved identity is reused";

  desktop->show_console();
  ASSERT_TRUE(pump_until([&] { return desktop->shell().exists("main"); }));
  ASSERT_TRUE(loaded("main"));
  auto url = call("main", "console_url");
  ASSERT_TRUE(url.contains("ok")) << url.dump();
  const std::string address = url["ok"].get<std::string>();
  const std::string text = lines.text();
  EXPECT_NE(text.find("switching mode"), std::string::npos) << "the capture saw nothing";
  std::string hex;
  for (auto b : saved.key) hex += fmt::format("{:02x}", b);
  for (const std::string& secret : {address, address.substr(address.rfind('/') + 1), address.substr(5, address.rfind('/') - 5),
                                    hex, config::base64_encode(saved.key)})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " is in the log";
}

TEST_F(DesktopTest, ApprovalPromptsOpenPerRequestAndAnswerOnce) {
  start();
  add_request(17, "Ana \"</script><script>window.pwned=1</script>");
  add_request(18, "Bob");
  ASSERT_TRUE(pump_until([&] { return desktop->shell().exists("approval-17") && desktop->shell().exists("approval-18"); }));
  EXPECT_EQ(size("approval-17"), (std::pair<int, int>{460, 430}));
  ASSERT_TRUE(loaded("approval-17"));
  // As text: the members in the order the page's table gives them.
  auto req = js("approval-17", "return JSON.stringify(window.__CORVANTIS_REQUEST__)");
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, json(R"({"sessionId":"17","name":"Ana \"</script><script>window.pwned=1</script>","ip":"192.168.1.20","safety":null,"timeout":60})"));
  EXPECT_EQ(js("approval-17", "return typeof window.pwned"), json("undefined"));

  // Another window's answer does nothing; the prompt's own answer counts. (A call while that
  // window's page is still loading would be lost with the navigation.)
  ASSERT_TRUE(loaded("quick"));
  EXPECT_EQ(call("quick", "answer_request", {{"sessionId", "17"}, {"allow", true}}), json::parse(R"({"ok":null})"));
  EXPECT_TRUE(log->answers.empty());
  EXPECT_EQ(call("approval-17", "answer_request", {{"sessionId", "+17"}, {"allow", true}}), json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("approval-17", "answer_request", {{"sessionId", "17a"}, {"allow", true}}), json::parse(R"({"ok":null})"));
  EXPECT_TRUE(call("approval-17", "answer_request", {{"sessionId", 17}, {"allow", true}}).contains("err"));
  EXPECT_EQ(log->answers, (std::vector<std::pair<std::uint64_t, bool>>{{17, true}}));

  // Closing a prompt declines once; the withdrawal that follows destroys without an answer.
  close_window("approval-18");
  ASSERT_TRUE(pump_until([&] { return !desktop->shell().exists("approval-18"); }));
  drop_request(18);
  drop_request(17);
  ASSERT_TRUE(pump_until([&] { return !desktop->shell().exists("approval-17"); }));
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log->answers, (std::vector<std::pair<std::uint64_t, bool>>{{17, true}, {18, false}}));
  // A request that comes back gets a new window.
  add_request(18, "Bob");
  EXPECT_TRUE(pump_until([&] { return desktop->shell().exists("approval-18"); }));
}

TEST_F(DesktopTest, CommandsAnswerAsThePagesExpect) {
  start();
  ASSERT_TRUE(loaded("quick"));
  struct Case {
    std::string cmd;
    json args;
    bool ok;
  } cases[] = {
      {"set_language", {{"lang", "en"}}, true},
      {"set_language", {{"lang", {{"en", nullptr}}}}, true},
      {"set_language", {{"lang", "EN"}}, false},
      {"set_language", {{"lang", 1}}, false},
      {"set_language", {{"lang", {{"pt", nullptr}, {"en", nullptr}}}}, false},
      {"set_fullscreen", {{"on", "yes"}}, false},
      {"devices_load", json::object(), true},
      {"Quick_status", json::object(), false},
      {"quick_statu", json::object(), false},
      {"quick_status ", json::object(), false},
  };
  for (const auto& c : cases) {
    auto r = call("quick", c.cmd, c.args);
    EXPECT_EQ(r.contains("ok"), c.ok) << c.cmd << " " << c.args.dump() << " -> " << r.dump();
  }
  EXPECT_EQ(current_lang(), Lang::En);

  gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_EQ(call("quick", "clipboard_text"), json::parse(R"({"err":{"kind":"noClipboardText"}})"));
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "d\u00e9j\u00e0 vu", -1);
  EXPECT_EQ(call("quick", "clipboard_text"), json({{"ok", "d\u00e9j\u00e0 vu"}}));

  EXPECT_EQ(call("quick", "devices_save", {{"devices", json::array({{{"code", "482913"}}})}}), json::parse(R"({"ok":null})"));
  auto loaded_devices = call("quick", "devices_load");
  ASSERT_EQ(loaded_devices["ok"].size(), 1u) << loaded_devices.dump();
  EXPECT_EQ(loaded_devices["ok"][0]["code"], "482913");
  for (const json& bad : {json::array({{{"alias", "x"}}}), json::array({{{"code", "482913"}, {"lastUsed", 1.5}}}),
                          json::array({{{"code", "482913"}, {"resume", json::array({1, 2})}}})})
    EXPECT_TRUE(call("quick", "devices_save", {{"devices", bad}}).contains("err")) << bad.dump();
}

// A chromium ahead on PATH that ends at once (exit status 3) for the windows of the given
// sizes, as one that can't start does, and is the real browser for every other window. The
// shell looks its browser up as it starts, so the stand-in need only be there then.
class BrowserFailingFor {
 public:
  BrowserFailingFor(const fs::path& dir, const std::vector<std::string>& sizes) : path_(std::getenv("PATH")) {
    gchar* real = g_find_program_in_path("chromium");
    std::string cases;
    for (const auto& size : sizes) cases += (cases.empty() ? "" : "|") + ("*' --window-size=" + size + " '*");
    fs::create_directories(dir);
    std::ofstream(dir / "chromium") << "#!/bin/sh\ncase \" $* \" in " << cases << ") exit 3;; esac\nexec "
                                    << (real ? real : "false") << " \"$@\"\n";
    g_free(real);
    fs::permissions(dir / "chromium", fs::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":" + path_).c_str(), 1);
  }
  ~BrowserFailingFor() { ::setenv("PATH", path_.c_str(), 1); }

 private:
  std::string path_;
};

// A quick copy whose window can't be made doesn't start: an error and a code other than 0, not
// the user's closing of the window.
TEST_F(DesktopTest, AQuickCopyWhoseWindowCantBeMadeEndsWithAnError) {
  tessary::testing::LogCapture lines;
  {
    BrowserFailingFor browser(root_ / "bin", {"440,560"});
    start();
  }
  EXPECT_EQ(desktop->shell().run(), 1);
  EXPECT_FALSE(lines.has("quick support window closed, exiting")) << lines.text();
  EXPECT_TRUE(lines.has("couldn't be initialised")) << lines.text();
  EXPECT_TRUE(lines.has("exit status 3")) << lines.text();
}

// A prompt whose window can't be made gives no answer (the request ends by its time-out), and a
// console that can't be made leaves the mode alone; both say why.
TEST_F(DesktopTest, APromptOrAConsoleThatCantBeMadeIsNoAnswerAndNoModeSwitch) {
  tessary::testing::LogCapture lines;
  {
    BrowserFailingFor browser(root_ / "bin", {"460,430", "1360,860"});
    start();
  }
  ASSERT_TRUE(loaded("quick"));
  add_request(17, "Ana");
  ASSERT_TRUE(pump_until([&] { return lines.has("can't open the approval window"); })) << lines.text();
  pump_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(log->answers.empty()) << "a prompt nobody saw declined its request";
  EXPECT_TRUE(lines.has("exit status 3")) << lines.text();

  desktop->switch_mode(state::Mode::Controller);
  desktop->show_console();
  ASSERT_TRUE(pump_until([&] { return lines.has("can't open the console"); })) << lines.text();
  EXPECT_FALSE(desktop->shell().exists("main"));
  EXPECT_EQ(desktop->status().read([](const state::StatusView& v) { return v.mode; }), state::Mode::Controller);
  EXPECT_TRUE(desktop->shell().exists("quick"));
}

// A console whose browser breaks its pipe's bound once the console is open ends as its closing
// does: back to Host mode with a host of its own again, the identity gone, the windows'
// directories let go; the log says why, not that the console couldn't be opened.
TEST_F(DesktopTest, AnOpenConsoleWhoseBrowserFailsEndsAsItsClosingDoes) {
  ASSERT_NO_FATAL_FAILURE(start_with_console());
  ASSERT_TRUE(desktop->console_public_key());
  const fs::path console_dir = desktop->queued_dirs().back();
  tessary::testing::LogCapture lines;
  ASSERT_TRUE(testing::overfill_stopped_browser(desktop->shell(), "main", "--window-size=1360,860"));
  ASSERT_TRUE(pump_until([&] { return !desktop->shell().exists("main"); }));
  EXPECT_EQ(desktop->status().read([](const state::StatusView& v) { return v.mode; }), state::Mode::Host);
  EXPECT_FALSE(desktop->console_public_key());
  EXPECT_TRUE(desktop->has_host());
  EXPECT_EQ(hosts_started, 2);
  EXPECT_TRUE(desktop->queued_dirs().empty());
  EXPECT_TRUE(pump_until([&] { return !fs::exists(console_dir); })) << console_dir;
  EXPECT_TRUE(lines.has("the console window failed") && lines.has("bytes of its pipe unread")) << lines.text();
  EXPECT_FALSE(lines.has("can't open the console")) << lines.text();
  EXPECT_TRUE(desktop->shell().exists("quick"));
}

// A quick-support window whose browser breaks its pipe's bound once it is open ends the copy as
// its closing does: exit code 0 and the quick-support directory removed; the log says why, not
// that the copy couldn't start.
TEST_F(DesktopTest, AnOpenQuickWindowWhoseBrowserFailsEndsAsItsClosingDoes) {
  tessary::testing::LogCapture lines;
  start();
  ASSERT_TRUE(loaded("quick"));
  ASSERT_TRUE(quick_dir() && fs::exists(*quick_dir()));
  ASSERT_TRUE(testing::overfill_stopped_browser(desktop->shell(), "quick", "--window-size=440,560"));
  EXPECT_EQ(desktop->shell().run(), 0);
  EXPECT_FALSE(fs::exists(*quick_dir()));
  EXPECT_TRUE(lines.has("the quick support window failed, exiting") && lines.has("bytes of its pipe unread"))
      << lines.text();
  EXPECT_FALSE(lines.has("couldn't be initialised")) << lines.text();
}

// A file dropped on the console where no zone takes it is refused by the page, so the browser
// has nothing to navigate to, and the page (and with it every session it holds) stays. The drag
// is the browser's own, made over its DevTools pipe as the input system makes one.
TEST_F(DesktopTest, AFileDroppedOutsideTheDropZonesLeavesTheConsoleInPlace) {
  ASSERT_NO_FATAL_FAILURE(start_with_console());
  // What the page made of each drag event, once its own handlers had it.
  ASSERT_EQ(js("main", "window.__kept = 'same page'; window.__seen = [];"
                       "for (const t of ['dragover', 'drop'])"
                       "  window.addEventListener(t, (e) => window.__seen.push(t + (e.defaultPrevented ? ' refused' : '')));"
                       "return window.__kept"),
            json("same page"));
  const fs::path file = root_ / "dropped.txt";
  std::ofstream(file) << "dropped";
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    auto done = std::make_shared<std::optional<Result<std::string>>>();
    desktop->shell().devtools_for_test(
        "main", "Input.dispatchDragEvent",
        {{"type", type}, {"x", 680}, {"y", 430},
         {"data", {{"items", json::array()}, {"files", json::array({file.string()})}, {"dragOperationsMask", 1}}}},
        [done](Result<std::string> r) { *done = std::move(r); });
    ASSERT_TRUE(pump_until([&] { return done->has_value(); }));
    ASSERT_TRUE(**done) << type << ": " << (*done)->error().to_string();
  }
  // A navigation, had there been one, has had its time.
  pump_for(std::chrono::seconds(2));
  EXPECT_EQ(js("main", "return window.__kept"), json("same page"));
  auto seen = js("main", "return window.__seen");
  ASSERT_TRUE(seen && seen->is_array() && !seen->empty()) << "the drag never reached the page";
  for (const auto& e : *seen) EXPECT_TRUE(e.get<std::string>().ends_with(" refused")) << seen->dump();
  EXPECT_EQ(js("main", "return location.href"), json("https://tessary.localhost/index.html"));
}

TEST_F(DesktopTest, SlowQuickExitLeavesNoDirectoryBehind) {
  // The watcher checks every 20 ms and the host writes config.toml as it stops, 300 ms late.
  ::unsetenv("TESSARY_CONFIG");
  watch_period = std::chrono::milliseconds(20);
  log->slow_stop = std::chrono::milliseconds(300);
  start();
  ASSERT_TRUE(quick_dir() && fs::exists(*quick_dir() / "config.toml"));
  ASSERT_TRUE(pump_until([&] { return desktop->shell().x11_window("quick") != 0; }));
  desktop->shell().post([&] { testing::x_close(desktop->shell().x11_window("quick")); });
  EXPECT_EQ(desktop->shell().run(), 0);
  EXPECT_FALSE(fs::exists(*quick_dir()));
  pump_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(*quick_dir())) << "something brought the quick-support directory back";
}

TEST_F(DesktopTest, ClosingTheQuickWindowEndsTheProcessAndRemovesItsDirectories) {
  // This copy's config.toml lives in its quick-support directory, watched every 20 ms.
  ::unsetenv("TESSARY_CONFIG");
  watch_period = std::chrono::milliseconds(20);
  start();
  ASSERT_TRUE(fs::exists(*quick_dir() / "config.toml"));
  ASSERT_TRUE(loaded("quick"));
  desktop->switch_mode(state::Mode::Controller);
  ASSERT_TRUE(quick_dir() && fs::exists(*quick_dir()));
  ASSERT_TRUE(pump_until([&] { return desktop->shell().x11_window("quick") != 0; }));
  desktop->shell().post([&] { testing::x_close(desktop->shell().x11_window("quick")); });
  EXPECT_EQ(desktop->shell().run(), 0);
  EXPECT_FALSE(fs::exists(*quick_dir()));
  EXPECT_FALSE(desktop->console_public_key()) << "the identity is wiped at exit";
  for (auto& e : fs::directory_iterator(root_ / "rt"))
    EXPECT_FALSE(e.path().filename().string().starts_with("tessary-webview-")) << e.path();
  // Nothing brings the directory back: not the watcher, not a late configuration write.
  pump_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(config::write_default_config());
  EXPECT_FALSE(fs::exists(*quick_dir()));
}

}  // namespace
}  // namespace tessary::app::shell

namespace tessary::app::shell {
namespace {

// What the page has been sent: every event the window's dispatcher saw from now on.
constexpr char kRecordEvents[] =
    "const d = window.__TESSARY_IPC__.dispatch; window.seen = [];"
    "window.__TESSARY_IPC__.dispatch = (n, p) => { window.seen.push([n, p]); return d(n, p); }; return true";

TEST_F(DesktopTest, InstalledCopyShowsTheTrayAloneAndItsActionsDriveTheShell) {
  choose_lang(Lang::En);
  installed = true;
  start();
  ASSERT_FALSE(desktop->quick());
  ASSERT_TRUE(fake_tray);
  EXPECT_TRUE(desktop->shell().labels().empty()) << "no window until the user asks for one";
  EXPECT_EQ(hosts_started, 0) << "the service hosts, not this process";
  // The status updater's first pass shows the service's state: no agent yet, stopped.
  auto want = tray::tray_look(desktop->status().snapshot(), Lang::En);
  EXPECT_TRUE(fake_tray->wait_until([&](const auto& shown) { return shown.back() == want; }));
  EXPECT_TRUE(pump_until([&] { return service_starts == 1; })) << "set-up starts the service on a thread of its own";

  // A left click in Host mode does nothing; the menu's "to_controller" opens the console.
  fake_tray->click_icon({tray::MouseButton::Left, tray::ClickPhase::Release});
  pump_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(desktop->shell().exists("main"));
  fake_tray->click_item("to_controller");
  ASSERT_TRUE(pump_until([&] { return desktop->shell().exists("main"); }));
  EXPECT_EQ(size("main"), (std::pair<int, int>{1360, 860}));
  EXPECT_TRUE(desktop->console_public_key());
  EXPECT_TRUE(fake_tray->wait_until(
      [&](const auto& shown) { return shown.back() == tray::tray_look(desktop->status().snapshot(), Lang::En); }));

  // A language switched from the tray reaches the console page, once per change, and retitles
  // the window; choosing the language in force again sends nothing.
  ASSERT_TRUE(loaded("main"));
  ASSERT_EQ(js("main", kRecordEvents), json(true));
  auto page_lang = [&] { return js("main", "return document.documentElement.lang").value_or(json()); };
  fake_tray->click_item("lang_pt");
  EXPECT_TRUE(pump_until([&] { return page_lang() == json("pt-BR"); }));
  EXPECT_TRUE(pump_until([&] { return xinfo("main").title == "Console Corvantis"; })) << xinfo("main").title;
  fake_tray->click_item("lang_en");
  EXPECT_TRUE(pump_until([&] { return page_lang() == json("en"); }));
  fake_tray->click_item("lang_en");
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(js("main", "return window.seen"), json::parse(R"([["lang-changed","pt"],["lang-changed","en"]])"));
  EXPECT_TRUE(pump_until([&] { return xinfo("main").title == "Corvantis Console"; })) << xinfo("main").title;

  // "switch_to_host" answers before the console closes; closing it returns to Host.
  struct Captured final : webview::Reply {
    std::function<void(std::string)> done;
    void ok(std::string j) override { done("ok " + j); }
    void err(std::string j) override { done("err " + j); }
  };
  auto reply = std::make_shared<Captured>();
  std::string answer;
  bool console_at_answer = false;
  reply->done = [&](std::string a) {
    answer = std::move(a);
    console_at_answer = desktop->shell().exists("main");
  };
  webview::Call to_host{"switch_to_host", json::object(), "main", reply};
  EXPECT_TRUE(desktop->invoke(to_host));
  EXPECT_EQ(answer, "ok null");
  EXPECT_TRUE(console_at_answer);
  EXPECT_TRUE(pump_until([&] { return !desktop->shell().exists("main"); }));
  EXPECT_EQ(desktop->status().read([](const state::StatusView& v) { return v.mode; }), state::Mode::Host);
  EXPECT_FALSE(desktop->console_public_key());
  // That was the last window: the application goes on with its tray and its host.
  pump_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(desktop->has_host()) << "the exit ran";
  fake_tray->click_item("quit");
  EXPECT_EQ(desktop->shell().run(), 0);
  EXPECT_EQ(service_stops, 1);
  EXPECT_FALSE(desktop->has_host());
  // The console's directory goes on a removal thread of its own when the console closes.
  auto webview_dirs_left = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator(root_ / "rt")) n += e.path().filename().string().starts_with("tessary-webview-");
    return n;
  };
  EXPECT_TRUE(pump_until([&] { return webview_dirs_left() == 0; }, std::chrono::seconds(30)));
}

TEST_F(DesktopTest, InstalledCopyStartedForQuickSupportHostsThroughTheServiceWithoutATray) {
  installed = true;
  start({"tessary", "--quick"});
  ASSERT_TRUE(desktop->quick());
  EXPECT_FALSE(fake_tray);
  EXPECT_TRUE(desktop->shell().exists("quick"));
  EXPECT_EQ(hosts_started, 0);
  EXPECT_TRUE(desktop->has_host());
}

TEST_F(DesktopTest, QuickStatusReachesThePageOnlyWhenTheSnapshotChanges) {
  start();
  ASSERT_TRUE(loaded("quick"));
  // The loop's first event may land before the recorder: start from a known snapshot.
  desktop->status().modify_and_notify([](state::StatusView& v) { v.host.code = 111111; });
  ASSERT_TRUE(pump_until([&] { return js("quick", "return document.body.innerText").value_or(json("")).dump().find("111 111") != std::string::npos; }));
  ASSERT_EQ(js("quick", kRecordEvents), json(true));
  // A change outside the snapshot (the pairing lock), and a bare notification: nothing sent.
  desktop->status().modify_and_notify([](state::StatusView& v) { v.host.pairing_locked = true; });
  desktop->status().modify_and_notify([](state::StatusView&) {});
  desktop->status().modify_and_notify([](state::StatusView& v) { v.host.code = 222222; });
  EXPECT_TRUE(pump_until([&] { return js("quick", "return window.seen.length") == json(1); }));
  pump_for(std::chrono::milliseconds(200));
  // As text: the members in their written order.
  EXPECT_EQ(js("quick", "return JSON.stringify(window.seen)"),
            json(R"([["quick-status",{"online":false,"code":222222,"pairing":null,"technicians":[],"waiting":0}]])"));
}

}  // namespace
}  // namespace tessary::app::shell

namespace tessary::app::shell {
namespace {

// The host agent's end of the pipe in this process: it writes what it is sent into config.toml
// as the real agent does, and can be stopped and started again.
class PipeAgent {
 public:
  explicit PipeAgent(std::string run_dir) : run_dir_(std::move(run_dir)) {
    in_.autostart = std::make_shared<rt::Watch<bool>>(false);
    in_.actions.command = [](link::host::HostCommand) {};
    in_.actions.set_autostart = [](bool) { return Status{}; };
    in_.actions.save_devices = [](const std::vector<config::Device>& list) { return config::write_devices(list); };
    in_.actions.save_controller_key = [](const std::string& key) { return config::store_console_identity(key); };
    in_.actions.new_pairing_code = [] {};
    in_.actions.forget_paired = [] {};
    in_.actions.answer = [](std::uint64_t, bool) {};
    in_.status.modify_and_notify([](state::StatusView& v) { v.host.code = 424242; });
  }
  ~PipeAgent() { stop(); }
  bool start() {
    auto fd = service::bind_pipe(run_dir_, kSession, ::geteuid());
    if (!fd) return false;
    // An aborted set takes no more tasks: each start gets its own.
    tasks_ = std::make_unique<rt::TaskSet>(rt_.executor());
    tasks_->spawn(service::pipe_server(*fd, in_), "pipe server");
    return true;
  }
  void stop() {
    if (tasks_) tasks_->abort_all();
  }

  // The desktop's pipe client towards this agent, retrying quickly; the service always runs.
  decltype(ServiceOps::spawn_pipe_client) client() const {
    return [dir = run_dir_](rt::TaskSet& tasks, state::HostShared status, std::shared_ptr<rt::Channel<service::ToAgent>> requests,
                            std::function<void()> exit_app) {
      service::PipeClientOptions p;
      p.run_dir = dir;
      p.session_id = kSession;
      p.probe = [] { return service::ServiceProbe{service::HostServiceState::Running, kSession}; };
      p.exit_application = std::move(exit_app);
      p.retry_pause = std::chrono::milliseconds(50);
      tasks.spawn(service::pipe_client(std::move(status), std::move(requests), std::move(p)), "pipe client");
    };
  }

  static constexpr std::uint32_t kSession = 7;

 private:
  std::string run_dir_;
  rt::Runtime rt_{{.workers = 1}};
  std::unique_ptr<rt::TaskSet> tasks_;
  service::PipeServerInputs in_;
};

std::vector<config::Device> devices_in(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = config::parse_toml(text);
  return doc ? config::read_devices(*doc) : std::vector<config::Device>{};
}

TEST_F(DesktopTest, WhatIsSavedWhileTheAgentIsAwayReachesItWhenItIsBack) {
  // Another account's device (a code this account can't open) is already in the machine's file.
  const std::string theirs = "c2VhbGVkIGZvciBzb21lYm9keSBlbHNlIGFuZCBub3QgZm9yIHVz";
  std::ofstream(root_ / "config.toml") << kLoopbackServer << "\n[[device]]\ncode = \"" << theirs << "\"\nname = \"theirs\"\n";
  fs::create_directories(root_ / "run");
  ::chmod((root_ / "run").c_str(), 0755);
  PipeAgent agent((root_ / "run").string());
  ASSERT_TRUE(agent.start());
  installed = true;
  spawn_pipe_client = agent.client();
  start();
  auto agent_up = [&] { return desktop->status().read([](const state::StatusView& v) { return v.service && v.service->connected; }); };
  ASSERT_TRUE(pump_until(agent_up)) << "the pipe client never heard the agent";

  // The agent goes away; the user opens the console (a new identity) and saves a device.
  agent.stop();
  ASSERT_TRUE(pump_until([&] { return !agent_up(); }));
  desktop->tray_app().switch_mode(state::Mode::Controller);
  desktop->show_console();
  ASSERT_TRUE(pump_until([&] { return desktop->shell().exists("main"); }));
  ASSERT_TRUE(loaded("main"));
  json one = json::array({{{"code", "482913"}, {"name", "office"}}});
  EXPECT_EQ(call("main", "devices_save", {{"devices", one}}), json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("main", "devices_load")["ok"][0]["code"], "482913") << "the list waiting for the agent is the user's";
  pump_for(std::chrono::milliseconds(200));
  ASSERT_EQ(devices_in(root_ / "config.toml").size(), 1u) << "nothing written while the agent is away";

  // Back again: both reach the file, and the other account's entry is kept.
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(pump_until(agent_up)) << "the pipe client never heard the agent again";
  ASSERT_TRUE(pump_until([&] { return devices_in(root_ / "config.toml").size() == 2; }));
  auto stored = devices_in(root_ / "config.toml");
  std::vector<std::string> names;
  for (auto& d : stored) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"office", "theirs"}));
  EXPECT_NE(stored[0].code, "482913") << "the code is stored protected";
  EXPECT_EQ(config::decode_device_code(stored[0]).value_or(config::Device{}).code, "482913");
  EXPECT_EQ(stored[1].code, theirs);
  ASSERT_TRUE(pump_until([&] { return config::load_console_identity().new_entry == std::nullopt; }))
      << "the console identity made while the agent was away reaches the file too";
  auto pub = desktop->console_public_key();
  ASSERT_TRUE(pub);
  config::ConsoleIdentity saved = config::load_console_identity();
  link::Secret32 s{std::span<const std::uint8_t, 32>(saved.key)};
  EXPECT_EQ(link::crypto::x25519_public(s), *pub) << "the key in the file is the one in use";
}

}  // namespace
}  // namespace tessary::app::shell

namespace tessary::app::shell {
namespace {

// Whether process `pid` holds an flock on `file`, as the kernel lists it.
bool holds_flock(pid_t pid, const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  std::string who = " " + std::to_string(pid) + " ";
  std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line))
    if (line.find("FLOCK") != std::string::npos && line.find(who) != std::string::npos && line.find(inode) != std::string::npos)
      return true;
  return false;
}

TEST_F(DesktopTest, SecondInstalledStartEndsWithZeroWhileTheFirstRuns) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", std::string("DISPLAY=") + std::getenv("DISPLAY"),
                                  "TESSARY_CONFIG=" + (root_ / "config.toml").string(), "HOME=" + root_.string()};
  std::vector<std::string> argv = {SHELL_INSTALLED_COPY, (root_ / "rt").string()};
  testing::Child first = testing::spawn(argv, env);
  ASSERT_TRUE(first);
  EXPECT_TRUE(pump_until([&] { return holds_flock(first.pid(), root_ / "rt" / os::kInstanceLockName); }))
      << "the first copy never took the single-instance lock";
  testing::Child second = testing::spawn(argv, env);
  auto status = second.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the second copy never ended";
  EXPECT_TRUE(status->success()) << status->code << " " << status->signal;
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0))) << "the first copy goes on";
  first.stop();
}

}  // namespace
}  // namespace tessary::app::shell

namespace tessary::app::shell {
namespace {

// What a window shows on the screen, read back from the X server.
struct ShellShot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

std::optional<ShellShot> screenshot(Desktop& d, const std::string& label, const fs::path& save_as) {
  auto x = testing::x_screenshot(d.shell().x11_window(label), save_as.string());
  if (!x) return std::nullopt;
  return ShellShot{x->width, x->height, std::move(x->rgb)};
}

using Rgb = std::array<int, 3>;
constexpr Rgb kWindowGround = {0x09, 0x0b, 0x10};

std::string rgb_text(const Rgb& c) { return fmt::format("#{:02x}{:02x}{:02x}", c[0], c[1], c[2]); }

// The host windows paint the windows' own ground, with a blue glow from the top-left corner and
// a turquoise one from the bottom-right that don't reach the other two corners.
std::string host_window_edges(const ShellShot& s) {
  const int r = s.width - 1, b = s.height - 1;
  for (auto [x, y] : {std::pair{r, 0}, std::pair{0, b}})
    if (s.at(x, y) != kWindowGround) return fmt::format("({}, {}) is {}, not the windows' ground", x, y, rgb_text(s.at(x, y)));
  const Rgb tl = s.at(0, 0), br = s.at(r, b);
  if (!(tl[2] > kWindowGround[2] + 30 && tl[2] > tl[1] && tl[1] > tl[0])) return "no blue glow in the top-left corner: " + rgb_text(tl);
  if (!(br[1] > kWindowGround[1] + 15 && br[2] > kWindowGround[2] + 15 && br[0] <= kWindowGround[0]))
    return "no turquoise glow in the bottom-right corner: " + rgb_text(br);
  return "";
}

// The console has no decorations and draws its own frame: a light line along every edge, over
// whatever lies beneath it, so no edge shows the bare window.
std::string console_edges(const ShellShot& s) {
  const int r = s.width - 1, b = s.height - 1, mx = s.width / 2, my = s.height / 2;
  const std::pair<int, int> edge[] = {{0, 0}, {r, 0}, {0, b}, {r, b}, {0, my}, {r, my}, {mx, b}, {mx, 0}};
  const std::pair<int, int> inward[] = {{3, 3}, {r - 3, 3}, {3, b - 3}, {r - 3, b - 3}, {3, my}, {r - 3, my}, {mx, b - 3}, {mx, 3}};
  for (std::size_t i = 0; i < std::size(edge); ++i) {
    const Rgb e = s.at(edge[i].first, edge[i].second), in = s.at(inward[i].first, inward[i].second);
    for (int c = 0; c < 3; ++c)
      if (e[c] < in[c] + 12)
        return fmt::format("no frame at ({}, {}): {} beside {} inside", edge[i].first, edge[i].second, rgb_text(e), rgb_text(in));
  }
  return "";
}

TEST_F(DesktopTest, ScreenshotsShowEachWindowAtItsSizeWithItsPage) {
  start();
  auto check = [&](const std::string& label, int w, int h, std::string (*edges)(const ShellShot&)) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(loaded(label));
    // The marker: the page's heading, light text on the dark windows, where the page lays it out.
    auto r = js(label, "const r = document.querySelector('h1').getBoundingClientRect(); return [r.x, r.y, r.width, r.height]");
    ASSERT_TRUE(r && r->is_array() && r->size() == 4) << (r ? r->dump() : "no answer");
    int hx = (*r)[0].get<double>(), hy = (*r)[1].get<double>(), hw = (*r)[2].get<double>(), hh = (*r)[3].get<double>();
    std::optional<ShellShot> shot;
    std::string wrong = "no picture";
    // Painting settles over a few frames: the last picture taken is the one judged.
    auto right = [&] {
      shot = screenshot(*desktop, label, fs::current_path() / ("shell-window-" + label + ".png"));
      if (!shot) return false;
      if (shot->width != w || shot->height != h) {
        wrong = fmt::format("{}x{}", shot->width, shot->height);
        return false;
      }
      int ink = 0;
      for (int y = std::max(hy, 0); y < std::min(hy + hh, h); ++y)
        for (int x = std::max(hx, 0); x < std::min(hx + hw, w); ++x) {
          const Rgb p = shot->at(x, y);
          ink += std::min({p[0], p[1], p[2]}) > 160;
        }
      if (hw <= 0 || hh <= 0 || ink <= 20) {
        wrong = "the heading never showed";
        return false;
      }
      wrong = edges(*shot);
      return wrong.empty();
    };
    if (pump_until(right, std::chrono::seconds(20))) return;
    // The frame and the glows hang on the page's classes: they tell a page that didn't know it
    // was in the program's window from one that painted wrong.
    auto classes = js(label, "return document.documentElement.className + ' / ' + document.body.className");
    ADD_FAILURE() << wrong << " (classes: " << (classes ? classes->dump() : "no answer: " + js_failure) << ")";
  };
  check("quick", 440, 560, host_window_edges);
  add_request(5, "Ana");
  ASSERT_TRUE(pump_until([&] { return desktop->shell().exists("approval-5"); }));
  check("approval-5", 460, 430, host_window_edges);
  drop_request(5);
  ASSERT_TRUE(pump_until([&] { return !desktop->shell().exists("approval-5"); }));
  desktop->switch_mode(state::Mode::Controller);
  desktop->show_console();
  ASSERT_TRUE(pump_until([&] { return desktop->shell().exists("main"); }));
  check("main", 1360, 860, console_edges);
}

}  // namespace
}  // namespace tessary::app::shell

namespace tessary::app::shell {
namespace {

// The desktop application under a window manager (openbox on the test's display, with a bus of
// its own), where what the manager does with the windows' wishes matters.
class DesktopUnderOpenbox : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"openbox", "xdotool"})
      if (!testing::on_path(tool)) GTEST_SKIP() << tool << " isn't installed";
    auto bus = testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << bus.error();
    bus_.emplace(std::move(*bus));
    env_ = {"PATH=/usr/bin:/bin", std::string("DISPLAY=") + std::getenv("DISPLAY"),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "HOME=" + root_.string()};
    auto wm = testing::Helper::start({"openbox", "--sm-disable"}, env_);
    if (!wm) GTEST_SKIP() << wm.error();
    wm_.emplace(std::move(*wm));
    // A window manager announces itself on the root window (GTK opens the display first; the
    // desktop's own start finds it open).
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(pump_until([] {
      GdkAtom type = GDK_NONE;
      gint format = 0, length = 0;
      guchar* data = nullptr;
      bool there = gdk_property_get(gdk_get_default_root_window(), gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK"),
                                    GDK_NONE, 0, 1, FALSE, &type, &format, &length, &data);
      g_free(data);
      return there && length > 0;
    })) << "openbox never took the screen";
  }
  void TearDown() override {
    DesktopTest::TearDown();
    wm_.reset();
    bus_.reset();
  }

  bool in_state(const std::string& label, std::string_view s) { return xinfo(label).has(s); }
  // Where the window's frame (the manager's decorations included) lies on the screen.
  GdkRectangle frame(const std::string& label) {
    auto i = xinfo(label);
    return GdkRectangle{i.frame_x, i.frame_y, i.frame_width, i.frame_height};
  }
  std::vector<std::string> env_;
  std::optional<testing::SessionBus> bus_;
  std::optional<testing::Helper> wm_;
};

// Full screen as a window manager carries it out: the console fills the screen and can't be
// resized meanwhile, and comes back to its size afterwards.
TEST_F(DesktopUnderOpenbox, FullScreenFillsTheScreenAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_with_console());

  // On a busy machine the browser's window now and then leaves full screen again just after the
  // manager has put it there, with no request of ours between (the manager's state is cleared
  // without any client asking): the console follows it as when the user leaves. What is under
  // test is that our request is carried out and told, so it is asked again then.
  const json told_on = json::parse(R"({"ok":true})");
  bool full = false;
  for (int ask = 0; ask < 3 && !full; ++ask) {
    EXPECT_EQ(call("main", "set_fullscreen", {{"on", true}}), json::parse(R"({"ok":null})"));
    bool left = false;
    full = pump_until([&] {
      if (in_state("main", "_NET_WM_STATE_FULLSCREEN") && size("main") == std::pair(1920, 1080))
        return call("main", "window_fullscreen") == told_on;
      left = call("main", "window_fullscreen") != told_on;
      return left;
    }) && !left;
  }
  EXPECT_TRUE(full) << size("main").first << "x" << size("main").second;
  EXPECT_EQ(desktop->shell().is_resizable("main"), false);

  EXPECT_EQ(call("main", "set_fullscreen", {{"on", false}}), json::parse(R"({"ok":null})"));
  EXPECT_TRUE(pump_until([&] { return !in_state("main", "_NET_WM_STATE_FULLSCREEN") && size("main") == std::pair(1360, 860); }))
      << size("main").first << "x" << size("main").second;
  EXPECT_EQ(call("main", "window_fullscreen"), json::parse(R"({"ok":false})"));
  EXPECT_EQ(desktop->shell().is_resizable("main"), true);
  EXPECT_TRUE(pump_until([&] { return !xinfo("main").fixed_size; }));
}

// Two requests: two prompts, each kept above the other windows and centred on the screen.
TEST_F(DesktopUnderOpenbox, ApprovalPromptsStayOnTopAndCentred) {
  start();
  add_request(31, "Ana");
  add_request(32, "Bob");
  for (const std::string label : {"approval-31", "approval-32"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(pump_until([&] { return desktop->shell().exists(label); }));
    EXPECT_TRUE(pump_until([&] { return in_state(label, "_NET_WM_STATE_ABOVE"); })) << "not kept above";
    // Centred up to the manager's decorations, which it adds around the centred window.
    EXPECT_TRUE(pump_until([&] {
      GdkRectangle f = frame(label);
      return std::abs(f.x + f.width / 2 - 960) <= f.width - 460 && std::abs(f.y + f.height / 2 - 540) <= f.height - 430;
    })) << "frame at " << frame(label).x << "," << frame(label).y << " " << frame(label).width << "x" << frame(label).height;
    EXPECT_EQ(size(label), (std::pair<int, int>{460, 430}));
  }
}

}  // namespace
}  // namespace tessary::app::shell

namespace tessary::app::shell {
namespace {

// A call's answer as the desktop gives it, from whichever thread answers.
struct CallAnswer final : webview::Reply {
  std::mutex m;
  std::optional<std::string> text;
  void ok(std::string j) override { set("ok " + j); }
  void err(std::string j) override { set("err " + j); }
  void set(std::string t) {
    std::lock_guard l(m);
    text = std::move(t);
  }
  std::optional<std::string> get() {
    std::lock_guard l(m);
    return text;
  }
};

// The desktop application's own console in a session with a real host through tessary-relay on
// loopback: what the host copies lands on this display's clipboard, and what is copied here
// reaches the host.
TEST_F(DesktopTest, ItsConsoleKeepsTheClipboardInStepWithAHost) {
  testing::EngineHostRig rig;
  struct StopRig {
    testing::EngineHostRig& r;
    ~StopRig() { r.stop(); }
  } stop_rig{rig};
  // The configuration first: the relay settings are read once.
  std::ofstream(root_ / "config.toml") << "server = \"" << rig.relay.address() << "\"\nserver_fp = \""
                                        << link::fingerprint_hex(rig.relay.fingerprint()) << "\"\n";
  ASSERT_TRUE(rig.start(config::Consent::Unattended, root_)) << "the host didn't reach the relay";
  start();
  desktop->switch_mode(state::Mode::Controller);
  auto answer = std::make_shared<CallAnswer>();
  webview::Call url_call{"console_url", json::object(), "main", answer};
  ASSERT_TRUE(desktop->invoke(url_call));
  ASSERT_TRUE(pump_until([&] { return answer->get().has_value(); }));
  std::smatch m;
  const std::string url = *answer->get();
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"re(ok "ws://127\.0\.0\.1:(\d+)(/[0-9a-f]{32})")re"))) << url;

  console::ConsoleClient cl(static_cast<std::uint16_t>(std::stoi(m[1])), m[2]);
  ASSERT_FALSE(cl.until(R"({"type":"server","state":{"state":"connected"})").empty()) << "the console never reached the relay";
  json connect = {{"id", 1},      {"cmd", "connect"}, {"code", rig.code()},
                  {"ch", 1},      {"clipboard", true}, {"pairing", rig.shared.snapshot().host.pairing.value_or("")}};
  cl.send(connect.dump());
  const std::string reply = cl.until(R"({"type":"reply")", 200);
  ASSERT_EQ(reply.rfind(R"({"type":"reply","id":1,"ok":{)", 0), 0u) << reply;

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  auto& host = *rig.desktop->host;
  {
    std::lock_guard l(host.m);
    host.clipboard = "copied on the host \u00e9\u4e2d";
  }
  EXPECT_TRUE(pump_until([&] {
    gchar* t = gtk_clipboard_wait_for_text(clipboard);
    bool there = t && std::string(t) == "copied on the host \u00e9\u4e2d";
    g_free(t);
    return there;
  })) << "the host's text never reached this display's clipboard";

  gtk_clipboard_set_text(clipboard, "copied in the console", -1);
  EXPECT_TRUE(pump_until([&] {
    std::lock_guard l(host.m);
    return std::find(host.clipboard_written.begin(), host.clipboard_written.end(), "copied in the console") !=
           host.clipboard_written.end();
  })) << "the console's text never reached the host";
}

}  // namespace
}  // namespace tessary::app::shell

namespace tessary::app::shell {
namespace {

// A desktop start where no X display can be opened ends with a clear error and exit code 1.
TEST_F(DesktopTest, AStartWithoutADisplayEndsWithAClearError) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DISPLAY=:999", "TESSARY_CONFIG=" + (root_ / "config.toml").string(),
                                  "HOME=" + root_.string()};
  testing::Child shell = testing::spawn({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&1", SHELL_INSTALLED_COPY, (root_ / "rt").string()},
                                        env, {.stdout_fd = out[1]});
  ::close(out[1]);
  ASSERT_TRUE(shell);
  auto status = shell.wait(std::chrono::seconds(20));
  const bool ended = status.has_value();
  shell.stop();
  std::string text;
  char buf[512];
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ASSERT_TRUE(ended) << "it never ended";
  EXPECT_TRUE(status->signal == 0 && status->code == 1) << "status " << status->code << "/" << status->signal << ": " << text;
  EXPECT_NE(text.find("can't open the display :999"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessary::app::shell
