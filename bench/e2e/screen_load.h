#pragma once
// What the end-to-end benchmarks show on the host's display: a marker square that flips
// between black and white, and a background load on a thread of its own (nothing, typing,
// scrolling text, full-screen motion) that never touches the marker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "tests/fixtures/xvfb.h"

namespace tessary::bench {

enum class Load { idle, typing, scrolling, motion };

inline const char* load_name(Load l) {
  switch (l) {
    case Load::idle: return "idle";
    case Load::typing: return "typing";
    case Load::scrolling: return "scrolling text";
    case Load::motion: return "full-screen motion";
  }
  return "?";
}

// One X connection serves the load's thread and the marker: a fill is two requests (colour,
// then rectangle), so every drawing on it holds this lock, or a fill takes the other's colour.
inline std::mutex& drawing() {
  static std::mutex m;
  return m;
}

inline void fill(tessary::testing::XClient& x, int left, int top, int w, int h, std::uint32_t rgb) {
  std::lock_guard lock(drawing());
  x.fill(left, top, w, h, rgb);
}

// The marker's square on the host's display, and the band around it that loads keep clear of.
struct Marker {
  int x = 600, y = 300, size = 80;
  int clear_x0 = 560, clear_x1 = 720, clear_y0 = 260, clear_y1 = 420;
};

class ScreenLoad {
 public:
  ScreenLoad(tessary::testing::XClient& x, Load load) : x_(x), load_(load) {
    if (load_ != Load::idle) thread_ = std::thread([this] { run(); });
  }
  ~ScreenLoad() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ScreenLoad(const ScreenLoad&) = delete;
  ScreenLoad& operator=(const ScreenLoad&) = delete;

 private:
  // Mid-range colours only, so that the load never passes for the marker's black or white.
  std::uint32_t mid_colour() {
    auto c = [&] { return static_cast<std::uint32_t>(std::uniform_int_distribution<int>(50, 205)(rng_)); };
    return c() << 16 | c() << 8 | c();
  }

  void run() {
    using namespace std::chrono_literals;
    const Marker m;
    const int w = x_.width(), h = x_.height();
    int col = 0, row = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      switch (load_) {
        case Load::typing:
          // One character cell every 100 ms (a brisk typist), lines wrapping left of the marker.
          fill(x_, 8 + col * 10, 8 + row * 18, 8, 14, 0x303030 + (col % 5) * 0x101010);
          if (++col == 50) {
            col = 0;
            row = (row + 1) % 30;
            if (row == 0) fill(x_, 0, 0, m.clear_x0, h, 0xC8C8C8);
          }
          next += 100ms;
          break;
        case Load::scrolling:
          // Both columns beside the marker scroll up by a line of text 60 times a second.
          for (auto [x0, x1] : {std::pair{0, m.clear_x0}, std::pair{m.clear_x1, w}}) {
            {
              std::lock_guard lock(drawing());
              x_.copy(x0, 6, x1 - x0, h - 6, x0, 0);
            }
            fill(x_, x0, h - 6, x1 - x0, 6, 0xC8C8C8);
            for (int cx = x0 + 4; cx < x1 - 12; cx += 10)
              if (rng_() % 4 != 0) fill(x_, cx, h - 5, 7, 4, 0x404040);
          }
          next += 16ms;
          break;
        case Load::motion:
          // Every 64-pixel block outside the marker's band a new colour, 30 times a second.
          for (int by = 0; by < h; by += 64)
            for (int bx = 0; bx < w; bx += 64) {
              if (bx + 64 > m.clear_x0 && bx < m.clear_x1 && by + 64 > m.clear_y0 && by < m.clear_y1) continue;
              fill(x_, bx, by, 64, 64, mid_colour());
            }
          next += 33ms;
          break;
        case Load::idle: return;
      }
      std::this_thread::sleep_until(next);
    }
  }

  tessary::testing::XClient& x_;
  Load load_;
  std::atomic<bool> stop_{false};
  std::mt19937 rng_{7};
  std::thread thread_;
};

}  // namespace tessary::bench
