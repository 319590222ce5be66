#pragma once
// Glass to glass: a marker flips on the host's display and a viewer's display is read at 1 kHz
// until the flip shows there. Shared by the benchmarks of the console in a browser and of the
// desktop application's console window.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/e2e/screen_load.h"
#include "tests/fixtures/xvfb.h"

namespace tessary::bench {

using namespace std::chrono_literals;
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

// When a flip was drawn and when it showed (0 when it didn't), microseconds of the monotonic
// clock, which the programs' trace records use too.
struct FlipTimes {
  std::int64_t drawn_us = 0, shown_us = 0;
};

inline std::int64_t mono_us(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Flips the marker `flips` times and times each flip until the viewer shows it.
inline Figures measure(tessary::testing::XClient& host, ScreenReader& viewer, std::pair<int, int> at, int flips,
                       std::vector<FlipTimes>* log = nullptr) {
  const Marker m;
  std::vector<double> ms;
  int missed = 0;
  bool white = false;
  std::mt19937 rng(11);
  fill(host, m.x, m.y, m.size, m.size, 0x000000);
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < flips; ++i) {
    white = !white;
    auto t0 = Clock::now();
    fill(host, m.x, m.y, m.size, m.size, white ? 0xFFFFFF : 0x000000);
    bool seen = false;
    while (Clock::now() - t0 < 2s) {
      int b = viewer.brightness(at.first, at.second);
      if (white ? b > 200 : (b >= 0 && b < 55)) {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    const auto t1 = Clock::now();
    if (seen)
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    else
      ++missed;
    if (log) log->push_back({mono_us(t0), seen ? mono_us(t1) : 0});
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
inline std::optional<std::pair<int, int>> locate(tessary::testing::XClient& host, ScreenReader& viewer,
                                                  std::chrono::seconds limit = 20s) {
  const Marker m;
  fill(host, m.x, m.y, m.size, m.size, 0xFF00FF);
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (auto at = viewer.find(0xFF00FF)) return at;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

}  // namespace tessary::bench
