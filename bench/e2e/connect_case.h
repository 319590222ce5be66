#pragma once
// From Enter to the first picture: the console window's connect as a technician meets it (the
// host's code typed into the form, Enter, until the host's screen is on the console's display),
// and beside it the native VNC viewer from its start until its first picture. Read from the
// console's display like the glass-to-glass cases: the host's marker is magenta, and the time
// ends when that colour shows where the marker is shown.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/e2e/glass.h"
#include "bench/e2e/vnc_reference.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/xvfb.h"

namespace tessary::bench {

struct ConnectTimes {
  std::vector<double> ms;  // one a run that showed the host, in run order
  int missed = 0;
  double median() const {
    if (ms.empty()) return 0;
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Keys pressed on a display as the X server's own input (what xdotool does), without a
// process start in the timed step.
class KeyPresser {
 public:
  explicit KeyPresser(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~KeyPresser() { xcb_disconnect(conn_); }
  KeyPresser(const KeyPresser&) = delete;
  KeyPresser& operator=(const KeyPresser&) = delete;

  // Press and release of an X key code; returns once the server has taken both.
  void tap(std::uint8_t keycode) {
    xcb_test_fake_input(conn_, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, root_, 0, 0, 0);
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
};

constexpr std::uint8_t kReturnKey = 36;  // evdev KEY_ENTER + 8
constexpr std::uint32_t kMagenta = 0xFF00FF;

// Whether the 3x3 area at `at` of the viewer is the marker's magenta.
inline bool shows_magenta(ScreenReader& viewer, std::pair<int, int> at) {
  auto px = viewer.read(at.first - 1, at.second - 1, 3, 3);
  if (px.size() < 36) return false;
  const std::uint8_t* p = &px[16];  // the centre pixel, B,G,R,X
  return p[2] > 200 && p[1] < 60 && p[0] > 200;
}

// Polls the area at 1 kHz until it is (or is no longer) magenta; the moment seen, or none.
inline std::optional<Clock::time_point> wait_magenta(ScreenReader& viewer, std::pair<int, int> at, bool want,
                                                     std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (shows_magenta(viewer, at) == want) return Clock::now();
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

inline void run_xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  tessary::testing::spawn(args, {"PATH=/usr/bin:/bin", "DISPLAY=" + display}).wait(10s);
}

struct ConsoleConnect {
  std::string display;          // the console's
  std::string window;           // the console window
  std::pair<int, int> tab;      // where the session's tab is: a middle click there closes it
  std::pair<int, int> box;      // the form's first code box
  std::pair<int, int> at;       // where the marker shows in a session (found by the first connect)
  std::string code;             // the host's control code, six digits
};

// Runs `runs` connects of the console window: types the code into the form's first box and
// times Enter until the marker shows. With `first` the window has never had a session: its
// form is open, and where the marker will show is found by the first connect (reading the
// whole display, so that run's time is a few milliseconds coarser). Every other run closes the
// session's tab first (the form comes back). `trace` (when given) gets a line per run: Enter and
// the picture on the monotonic clock, microseconds (as the programs' trace lines have it), and
// "first" for the window's first connect.
inline ConnectTimes console_connects(tessary::testing::XClient& host, ScreenReader& viewer, ConsoleConnect& c, int runs,
                                     bool first, const std::filesystem::path& trace = {}) {
  ConnectTimes out;
  KeyPresser keys(c.display);
  std::ofstream tf;
  if (!trace.empty()) tf.open(trace);
  const Marker m;
  for (int i = 0; i < runs; ++i) {
    fill(host, m.x, m.y, m.size, m.size, kMagenta);
    const bool find = first && i == 0;
    if (!find) {
      // Disconnect, as a technician closes a tab; the pointer then leaves the title bar.
      run_xdotool(c.display, {"mousemove", std::to_string(c.tab.first), std::to_string(c.tab.second), "click", "2"});
      run_xdotool(c.display, {"mousemove", "5", "1070"});
      if (!wait_magenta(viewer, c.at, false, 10s)) {
        std::fprintf(stderr, "bench_e2e_window: closing the session's tab left its picture\n");
        ++out.missed;
        continue;
      }
      // The host ends its side of the session and the form settles before the next connect.
      std::this_thread::sleep_for(1500ms);
    }
    run_xdotool(c.display, {"windowfocus", "--sync", c.window});
    // Into the first box, clicked as a user would be sure of it.
    run_xdotool(c.display, {"mousemove", std::to_string(c.box.first), std::to_string(c.box.second), "click", "1"});
    run_xdotool(c.display, {"mousemove", "5", "1070"});
    run_xdotool(c.display, {"type", "--delay", "40", c.code});
    std::this_thread::sleep_for(500ms);
    const auto t0 = Clock::now();
    keys.tap(kReturnKey);
    std::optional<Clock::time_point> t1;
    if (find) {
      for (const auto end = t0 + 30s; !t1 && Clock::now() < end;) {
        if (auto at = viewer.find(kMagenta)) {
          t1 = Clock::now();
          c.at = *at;
        }
      }
    } else {
      t1 = wait_magenta(viewer, c.at, true, 30s);
    }
    if (t1)
      out.ms.push_back(std::chrono::duration<double, std::milli>(*t1 - t0).count());
    else
      ++out.missed;
    std::fprintf(stderr, "bench_e2e_window: connect %d%s: %s\n", i + 1, find ? " (the window's first)" : "",
                 t1 ? (std::to_string(out.ms.back()) + " ms").c_str() : "the host never showed");
    if (tf) tf << mono_us(t0) << ' ' << (t1 ? mono_us(*t1) : 0) << (find ? " first" : "") << std::endl;
    if (!t1) break;  // nothing to close: the next run would start from a different state
    std::this_thread::sleep_for(2s);  // past the session's start
  }
  return out;
}

// The native viewer on the same displays: from its start until the marker shows, a new viewer
// each run. The console window must be out of the way (unmapped).
inline ConnectTimes vnc_connects(tessary::testing::XClient& host, ScreenReader& viewer, const std::string& host_display,
                                 const std::string& console_display, const std::filesystem::path& home, int runs) {
  ConnectTimes out;
  const Marker m;
  fill(host, m.x, m.y, m.size, m.size, kMagenta);
  VncReference vnc(host_display);
  auto start = [&] {
    return tessary::testing::spawn(
        {"xtigervncviewer", "-FullScreen", "-SecurityTypes", "None", "127.0.0.1::" + std::to_string(vnc.rfb_port())},
        {"PATH=/usr/bin:/bin", "DISPLAY=" + console_display, "HOME=" + home.string()});
  };
  // Where the marker shows in this viewer: found once, untimed.
  std::optional<std::pair<int, int>> at;
  {
    auto v = start();
    at = locate(host, viewer, 60s);
    v.stop();
  }
  if (!at) {
    std::fprintf(stderr, "bench_e2e_window: the marker never showed in the native viewer\n");
    return out;
  }
  for (int i = 0; i < runs; ++i) {
    if (!wait_magenta(viewer, *at, false, 10s)) break;
    std::this_thread::sleep_for(1s);
    const auto t0 = Clock::now();
    auto v = start();
    const auto t1 = wait_magenta(viewer, *at, true, 30s);
    if (t1)
      out.ms.push_back(std::chrono::duration<double, std::milli>(*t1 - t0).count());
    else
      ++out.missed;
    v.stop();
  }
  return out;
}

}  // namespace tessary::bench
