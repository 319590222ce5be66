#pragma once
// The minimum of a measured value over the last 10 seconds, in amortised constant time: a
// deque whose values increase strictly from front to back, so the front is the minimum.

#include <chrono>
#include <deque>
#include <optional>

namespace tessary::link {

inline constexpr std::chrono::seconds kWindowMinSpan{10};

struct WindowSample {
  double value = 0;
  std::chrono::steady_clock::time_point time;
};
using WindowMin = std::deque<WindowSample>;

// Adds (value, now). Samples no smaller than the new one can never be the minimum again and
// go at once; samples more than 10 s older than `now` expire (one exactly 10 s old stays, and
// the new sample itself never expires here).
inline void window_min_push(WindowMin& w, double value, std::chrono::steady_clock::time_point now) {
  while (!w.empty() && w.back().value >= value) w.pop_back();
  w.push_back({value, now});
  while (w.size() >= 2) {
    auto oldest = w.front().time;
    auto age = oldest < now ? now - oldest : std::chrono::steady_clock::duration::zero();
    if (age <= kWindowMinSpan) break;
    w.pop_front();
  }
}

inline std::optional<double> window_min(const WindowMin& w) {
  if (w.empty()) return std::nullopt;
  return w.front().value;
}

}  // namespace tessary::link
