#pragma once
// The fixed minute windows that failed sign-ins are counted in, by user name
// (sign_in_failures.h) and by an account's own address (account_addresses.h): minutes of the
// relay's steady clock, the current one and the one before it kept. Sign-ins are refused once the
// two hold five failures together.
//
// What that bounds: any minute falls within two windows in a row, which together answer at most
// five failures, so at most five are answered in any minute; an hour touches 61 windows, of which
// every other one may answer five, so at most 155 are answered in the worst hour. A lock has no
// fixed length: it ends once enough of its failures have left both windows, at the latest when the
// window after its last failure's ends, and it may end milliseconds after it began (four failures
// at 59,999 ms and a fifth at 119,998 ms are refused only until 120,000).

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessary::relay {

inline constexpr std::size_t kFailuresPerMinute = 5;
inline constexpr std::uint64_t kFailureWindowMs = 60000;

// Which of two windows is the current one, moved on by the clock.
class MinuteWindows {
 public:
  // Moves on to the window `now_ms` falls in, calling `empty(i)` for each window (0 or 1) that
  // starts anew: one when the next window begins, both when a whole window passed between. A
  // clock that went back stays in the current window.
  template <class Empty>
  void advance(std::uint64_t now_ms, Empty&& empty) {
    const std::uint64_t window = now_ms / kFailureWindowMs;
    if (!started_) {
      started_ = true;
      window_ = window;
      return;
    }
    if (window <= window_) return;
    const std::size_t steps = window - window_ >= 2 ? 2 : 1;
    for (std::size_t i = 0; i < steps; ++i) {
      // The previous window becomes the current one, emptied.
      current_ ^= 1;
      empty(current_);
    }
    window_ = window;
  }
  std::size_t current() const { return current_; }
  std::size_t previous() const { return current_ ^ 1; }

 private:
  std::uint64_t window_ = 0;  // the current window's number (time / minute)
  std::size_t current_ = 0;
  bool started_ = false;
};

// One key's failures, counted exactly in the two windows: for keys few enough to count one by one.
class WindowedFailures {
 public:
  bool refused(std::uint64_t now_ms) {
    advance(now_ms);
    return std::size_t{counts_[0]} + counts_[1] >= kFailuresPerMinute;
  }
  void failed(std::uint64_t now_ms) {
    advance(now_ms);
    auto& n = counts_[windows_.current()];
    if (n < kFailuresPerMinute) ++n;  // a lock needs no more
  }

 private:
  void advance(std::uint64_t now_ms) {
    windows_.advance(now_ms, [this](std::size_t i) { counts_[i] = 0; });
  }
  MinuteWindows windows_;
  std::array<std::uint8_t, 2> counts_{};
};

}  // namespace tessary::relay
