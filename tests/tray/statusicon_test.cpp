// The status icon back end under a tray manager (trayer) on a private X server, with no
// StatusNotifier watcher on the bus: a left click (press and release, through xdotool) opens
// the console in Controller mode and does nothing in Host mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "app/shell/tray/menu.h"
#include "app/shell/tray/tray.h"
#include "tests/fixtures/process.h"
#include "tests/tray/scripted_app.h"
#include "tests/tray/tray_env.h"

namespace tessary::app::shell::tray {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using testing::pump_while_not;

class TrayStatusIcon : public testing::TrayDesktop {
 protected:
  // The bus has no watcher: the status icon is the back end to take.
  void SetUp() override {
    if (!testing::on_path("xdotool")) GTEST_SKIP() << "xdotool isn't installed";
    bool ready = false;
    start_desktop(ready);
    if (!ready) return;
    auto trayer = testing::Helper::start({"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                                          "--width", "64", "--heighttype", "pixel", "--height", "32"},
                                         env_);
    if (!trayer) GTEST_SKIP() << trayer.error();
    trayer_.emplace(std::move(*trayer));
  }

  // Runs xdotool on the test's display off the main thread, turning GTK meanwhile; its output.
  std::optional<std::string> xdotool(const std::string& args) {
    auto cmd = "DISPLAY=" + xvfb_->display() + " timeout 10 xdotool " + args + " 2>/dev/null";
    auto run = std::async(std::launch::async, [cmd] {
      std::string out;
      FILE* p = popen(cmd.c_str(), "r");
      if (!p) return std::optional<std::string>();
      char buf[256];
      while (fgets(buf, sizeof buf, p)) out += buf;
      int rc = pclose(p);
      return rc == 0 ? std::optional<std::string>(out) : std::nullopt;
    });
    if (!pump_until(run, 15s)) return std::nullopt;
    return run.get();
  }

  std::optional<testing::Helper> trayer_;
};

TEST_F(TrayStatusIcon, LeftClickOpensTheConsoleInControllerModeOnly) {
  testing::ScriptedApp app(true, testing::ScriptedApp::HostKind::Service);
  std::mutex mu;
  std::vector<TrayIconEvent> events;
  TrayOptions opts;
  opts.events.on_icon_event = [&](const TrayIconEvent& e) {
    {
      std::lock_guard l(mu);
      events.push_back(e);
    }
    tray_events(app).on_icon_event(e);
  };
  opts.events.on_action = tray_events(app).on_action;
  opts.initial = initial_tray_look(Lang::En);
  ASSERT_FALSE(status_notifier_watcher_present());
  auto made = make_tray(opts);
  ASSERT_TRUE(made) << made.error().to_string();
  auto tray = *made;
  EXPECT_EQ(tray->kind(), "statusicon");

  // The icon's window carries the tray's title once the manager embedded it.
  std::string window;
  ASSERT_TRUE(pump_while_not(
      [&] {
        auto out = xdotool("search --name '^Corvantis$'");
        if (!out || out->empty()) return false;
        window = out->substr(0, out->find('\n'));
        return true;
      },
      20s))
      << "the tray manager never embedded the icon";

  auto releases = [&] {
    std::lock_guard l(mu);
    return std::count(events.begin(), events.end(), TrayIconEvent{MouseButton::Left, ClickPhase::Release});
  };
  auto click = [&] {
    auto before = releases();
    ASSERT_TRUE(xdotool("mousemove --window " + window + " 4 4 click 1"));
    ASSERT_TRUE(pump_while_not([&] { return releases() > before; }, 10s));
  };

  click();  // Host mode
  EXPECT_TRUE(app.calls().empty());
  app.status().modify([](state::StatusView& v) {
    v.mode = state::Mode::Controller;
    return true;
  });
  click();
  EXPECT_EQ(app.calls(), std::vector<std::string>{"show_console"});
  // Each click is a press and a release (the second one, soon after the first, also a double
  // click); only the releases count.
  std::lock_guard l(mu);
  EXPECT_EQ(events.front(), (TrayIconEvent{MouseButton::Left, ClickPhase::Press}));
  EXPECT_EQ(events.back(), (TrayIconEvent{MouseButton::Left, ClickPhase::Release}));
}

}  // namespace
}  // namespace tessary::app::shell::tray
