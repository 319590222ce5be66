// Glass-to-glass latency: a marker flips on the host's display, and the controller's display
// (an Xvfb with the console's Chromium window on it) is read at 1 kHz until the flip shows.
// Ours: the host agent through tessary-relay (or the direct path it finds) to the web console.
// Reference, in the same run, the same browser and on the same content: x11vnc with websockify
// and noVNC. Prints the median and p99 for an idle screen, scrolling text and full-screen motion.
//   bench_e2e_latency [flips per case, default 100] [scaled]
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

#include "bench/e2e/screen_load.h"
#include "bench/e2e/vnc_reference.h"
#include "tests/e2e/rig.h"
#include "tests/fixtures/process.h"

namespace {

using namespace std::chrono_literals;
using tessary::bench::Load;
using Clock = std::chrono::steady_clock;

// Reads pixels of the controller's display without a window of its own.
class ScreenReader {
 public:
  explicit ScreenReader(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = s->root;
    width_ = s->width_in_pixels;
    height_ = s->height_in_pixels;
  }
  ~ScreenReader() { xcb_disconnect(conn_); }

  // B,G,R,X rows of the area, or empty on failure.
  std::vector<std::uint8_t> read(int x, int y, int w, int h) {
    auto* r = xcb_get_image_reply(conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, w, h, ~0u), nullptr);
    if (!r) return {};
    std::vector<std::uint8_t> px(xcb_get_image_data(r), xcb_get_image_data(r) + xcb_get_image_data_length(r));
    free(r);
    return px;
  }

  // The centre of the pixels close to 0xRRGGBB, when there are enough of them.
  std::optional<std::pair<int, int>> find(std::uint32_t rgb) {
    auto px = read(0, 0, width_, height_);
    long n = 0, sx = 0, sy = 0;
    for (int y = 0; y < height_ && !px.empty(); ++y)
      for (int x = 0; x < width_; ++x) {
        const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width_ + x) * 4];
        if (std::abs(p[2] - int(rgb >> 16 & 255)) < 40 && std::abs(p[1] - int(rgb >> 8 & 255)) < 40 &&
            std::abs(p[0] - int(rgb & 255)) < 40) {
          ++n;
          sx += x;
          sy += y;
        }
      }
    if (n < 100) return std::nullopt;
    return std::pair<int, int>{static_cast<int>(sx / n), static_cast<int>(sy / n)};
  }

  // The mean brightness of a 3×3 area.
  int brightness(int x, int y) {
    auto px = read(x - 1, y - 1, 3, 3);
    if (px.size() < 36) return -1;
    int sum = 0;
    for (std::size_t i = 0; i < 36; i += 4) sum += px[i] + px[i + 1] + px[i + 2];
    return sum / 27;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  int width_ = 0, height_ = 0;
};

struct Figures {
  double median = 0, p99 = 0;
  int missed = 0, n = 0;
};

// Flips the marker `flips` times and times each flip until the viewer shows it.
Figures measure(tessary::testing::XClient& host, ScreenReader& viewer, std::pair<int, int> at, int flips) {
  const tessary::bench::Marker m;
  std::vector<double> ms;
  int missed = 0;
  bool white = false;
  std::mt19937 rng(11);
  tessary::bench::fill(host, m.x, m.y, m.size, m.size, 0x000000);
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < flips; ++i) {
    white = !white;
    auto t0 = Clock::now();
    tessary::bench::fill(host, m.x, m.y, m.size, m.size, white ? 0xFFFFFF : 0x000000);
    bool seen = false;
    while (Clock::now() - t0 < 2s) {
      int b = viewer.brightness(at.first, at.second);
      if (white ? b > 200 : (b >= 0 && b < 55)) {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (seen)
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    else
      ++missed;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 150));
  }
  Figures f;
  f.missed = missed;
  f.n = static_cast<int>(ms.size());
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    f.median = ms[ms.size() / 2];
    f.p99 = ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.99))];
  }
  return f;
}

// Locates the marker on the viewer's screen (magenta for a moment), bounded.
std::optional<std::pair<int, int>> locate(tessary::testing::XClient& host, ScreenReader& viewer) {
  const tessary::bench::Marker m;
  tessary::bench::fill(host, m.x, m.y, m.size, m.size, 0xFF00FF);
  auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    if (auto at = viewer.find(0xFF00FF)) return at;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_e2e_latency: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int flips = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
  const bool scaled = argc > 2 && std::string(argv[2]) == "scaled";
  auto viewer_display = tessary::testing::Xvfb::start({.width = 1600, .height = 1000});
  if (!viewer_display) return fail("controller display: " + viewer_display.error());
  auto rig = tessary::e2e::Rig::start({.access = "open", .consent = "unattended"});
  if (!rig) return fail(rig.error());
  auto& r = **rig;
  tessary::bench::fill(r.screen(), 0, 0, r.screen().width(), r.screen().height(), 0xC8C8C8);
  auto code = r.code();
  if (!code) return fail(code.error());
  // A window that shows the host's screen at its own size, as on a technician's larger monitor:
  // neither side scales the picture. Or one that is too small for it, so the host scales.
  const int window_w = scaled ? 1280 : 1560, window_h = scaled ? 800 : 880;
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
