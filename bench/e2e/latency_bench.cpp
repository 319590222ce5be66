// Glass-to-glass latency: a marker flips on the host's display, and the controller's display
// (an Xvfb with the console's Chromium window on it) is read at 1 kHz until the flip shows.
// Ours: the host agent through tessary-relay (or the direct path it finds) to the web console.
// Reference, in the same run, the same browser and on the same content: x11vnc with websockify
// and noVNC. Prints the median and p99 for an idle screen, scrolling text and full-screen motion.
//   bench_e2e_latency [flips per case, default 100] [scaled|fullhd]
// "fullhd": a 1920x1080 host and a browser window the size of a 1920x1080 display, beside the
// desktop application's console window of bench_e2e_window.
// "scaled": the console's window is smaller than the host's screen, as on a laptop, so the host
// scales every picture down to the console's size before encoding it.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/e2e/glass.h"
#include "bench/e2e/screen_load.h"
#include "bench/e2e/vnc_reference.h"
#include "tests/e2e/rig.h"
#include "tests/fixtures/process.h"

namespace {

using namespace std::chrono_literals;
using tessary::bench::Figures;
using tessary::bench::Load;
using tessary::bench::ScreenReader;
using tessary::bench::locate;
using tessary::bench::measure;

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_e2e_latency: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int flips = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
  const bool scaled = argc > 2 && std::string(argv[2]) == "scaled";
  const bool fullhd = argc > 2 && std::string(argv[2]) == "fullhd";
  auto viewer_display = fullhd ? tessary::testing::Xvfb::start({.width = 1920, .height = 1080})
                               : tessary::testing::Xvfb::start({.width = 1600, .height = 1000});
  if (!viewer_display) return fail("controller display: " + viewer_display.error());
  auto rig = tessary::e2e::Rig::start(
      {.access = "open", .consent = "unattended", .width = fullhd ? 1920 : 1280, .height = fullhd ? 1080 : 720});
  if (!rig) return fail(rig.error());
  auto& r = **rig;
  tessary::bench::fill(r.screen(), 0, 0, r.screen().width(), r.screen().height(), 0xC8C8C8);
  auto code = r.code();
  if (!code) return fail(code.error());
  // A window that shows the host's screen at its own size, as on a technician's larger monitor:
  // neither side scales the picture. Or one that is too small for it, so the host scales.
  const int window_w = fullhd ? 1920 : scaled ? 1280 : 1560, window_h = fullhd ? 1080 : scaled ? 800 : 880;
  if (auto o = r.open_browser({.headless = false, .display = viewer_display->display(), .width = window_w, .height = window_h}); !o)
    return fail(o.error());
  if (auto c = r.browser({{"do", "connect"}, {"code", *code}}); !c) return fail(c.error());
  if (auto l = r.browser({{"do", "waitState"}, {"want", "live"}}); !l) return fail(l.error());
  ScreenReader viewer(viewer_display->display());
  const Load loads[] = {Load::idle, Load::scrolling, Load::motion};
  std::map<Load, Figures> ours, ref;

  auto at = locate(r.screen(), viewer);
  if (!at) return fail("the marker never showed in the console");
  for (Load l : loads) {
    tessary::bench::ScreenLoad load(r.screen(), l);
    ours[l] = measure(r.screen(), viewer, *at, flips);
  }

  // The reference on the same display content, in the same browser.
  tessary::bench::fill(r.screen(), 0, 0, r.screen().width(), r.screen().height(), 0xC8C8C8);
  std::optional<tessary::bench::VncReference> vnc(std::in_place, r.display().display());
  if (auto g = r.browser({{"do", "goto"}, {"url", vnc->viewer_url()}}); !g) return fail(g.error());
  auto ref_at = locate(r.screen(), viewer);
  if (ref_at) {
    for (Load l : loads) {
      tessary::bench::ScreenLoad load(r.screen(), l);
      ref[l] = measure(r.screen(), viewer, *ref_at, flips);
    }
  }
  vnc.reset();

  std::printf("glass-to-glass latency, ms (%d flips per case; read at 1 kHz; console window %dx%d on a %dx%d host%s)\n",
              flips, window_w, window_h, r.screen().width(), r.screen().height(), scaled ? ", scaled by the host" : "");
  std::printf("%-20s %10s %10s %7s   %10s %10s %7s\n", "content", "ours p50", "ours p99", "missed", "x11vnc p50",
              "x11vnc p99", "missed");
  for (Load l : loads) {
    const Figures& o = ours[l];
    Figures f = ref.count(l) ? ref[l] : Figures{};
    std::printf("%-20s %10.1f %10.1f %7d   %10.1f %10.1f %7d\n", tessary::bench::load_name(l), o.median, o.p99, o.missed,
                f.median, f.p99, ref_at ? f.missed : -1);
  }
  return 0;
}
