// The status icon back end under a tray manager (trayer) on a private X server, with no
// StatusNotifier watcher on the bus: a left click (press and release, through xdotool) opens
// the console in Controller mode and does nothing in Host mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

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

  // The icon's window, which carries the tray's title once the manager embedded it; empty
  // when that doesn't happen in time. The title comes before the manager has shown and sized the
  // icon: a click at that moment lands beside it, so this also waits until the icon's plug is
  // embedded, viewable, big enough for the click and where it was a moment ago.
  std::string icon_window() {
    std::string window;
    pump_while_not(
        [&] {
          auto out = xdotool("search --name '^Corvantis$'");
          if (!out || out->empty()) return false;
          window = out->substr(0, out->find('\n'));
          return true;
        },
        20s);
    if (window.empty()) return window;
    std::optional<std::pair<int, int>> last;
    bool settled = pump_while_not(
        [&] {
          auto at = shown_plug_origin();
          bool same = at && at == last;
          last = at;
          if (!same) std::this_thread::sleep_for(50ms);
          return same;
        },
        20s);
    return settled ? window : std::string();
  }

  // The screen origin of the status icon's plug once it is embedded in the tray, viewable and
  // at least 8 by 8 pixels; none before.
  static std::optional<std::pair<int, int>> shown_plug_origin() {
    // GtkPlug by name and property: its header brings Xlib's macros (Status among them) into
    // the unity build's other test files.
    const GType plug = g_type_from_name("GtkPlug");
    if (!plug) return std::nullopt;
    std::optional<std::pair<int, int>> out;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !out; t = t->next) {
      GtkWidget* top = GTK_WIDGET(t->data);
      if (!G_TYPE_CHECK_INSTANCE_TYPE(top, plug) || !gtk_widget_get_mapped(top)) continue;
      gboolean embedded = FALSE;
      g_object_get(top, "embedded", &embedded, nullptr);
      if (!embedded) continue;
      GdkWindow* w = gtk_widget_get_window(top);
      if (!w || !gdk_window_is_viewable(w) || gtk_widget_get_allocated_width(top) < 8 ||
          gtk_widget_get_allocated_height(top) < 8)
        continue;
      int x = 0, y = 0;
      gdk_window_get_origin(w, &x, &y);
      out.emplace(x, y);
    }
    g_list_free(tops);
    return out;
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

  std::string window = icon_window();
  ASSERT_FALSE(window.empty()) << "the tray manager never embedded the icon";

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

// The menu item labelled `label` in a menu that is on screen, with its centre in screen
// coordinates; none while no such menu is shown.
std::optional<std::pair<int, int>> shown_item_centre(const std::string& label) {
  std::optional<std::pair<int, int>> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t && !out; t = t->next) {
    GtkWidget* top = GTK_WIDGET(t->data);
    if (!gtk_widget_get_mapped(top) || !GTK_IS_BIN(top) || !GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(top)))) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(top))));
    for (GList* i = items; i && !out; i = i->next) {
      GtkWidget* item = GTK_WIDGET(i->data);
      if (!GTK_IS_MENU_ITEM(item) || !gtk_widget_get_mapped(item)) continue;
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      if (!text || label != text) continue;
      GtkAllocation a;
      gtk_widget_get_allocation(item, &a);
      int x = 0, y = 0;
      gdk_window_get_origin(gtk_widget_get_window(item), &x, &y);
      out = std::pair(x + a.x + a.width / 2, y + a.y + a.height / 2);
    }
    g_list_free(items);
  }
  g_list_free(tops);
  return out;
}

// GCC 12 takes the menu item's position for uninitialised past the assertion that it was found.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST_F(TrayStatusIcon, RightClickOpensTheMenuAndClickingAnItemRunsItsAction) {
  testing::ScriptedApp app(true, testing::ScriptedApp::HostKind::Service);
  TrayOptions opts;
  opts.events = tray_events(app);
  opts.initial = initial_tray_look(Lang::En);
  auto made = make_tray(opts);
  ASSERT_TRUE(made) << made.error().to_string();
  std::string window = icon_window();
  ASSERT_FALSE(window.empty()) << "the tray manager never embedded the icon";

  // On a busy machine a click can land while the manager still lays the icon out: try again.
  std::optional<std::pair<int, int>> at;
  for (int attempt = 0; attempt < 5 && !at; ++attempt) {
    ASSERT_TRUE(xdotool("mousemove --window " + window + " 4 4 click 3"));
    pump_while_not([&] { return (at = shown_item_centre("Switch to controller")).has_value(); }, 3s);
  }
  ASSERT_TRUE(at) << "the right click showed no menu";
  ASSERT_TRUE(xdotool(fmt::format("mousemove {} {} click 1", at->first, at->second)));
  EXPECT_TRUE(pump_while_not([&] { return app.calls().size() >= 2; }, 10s));
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"switch_mode Controller", "show_console"}));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace tessary::app::shell::tray
