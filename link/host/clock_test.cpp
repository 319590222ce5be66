#include "link/host/clock.h"

#include <limits>

#include <gtest/gtest.h>

namespace tessary::link::host {
namespace {

using namespace std::chrono_literals;
using Us = std::chrono::microseconds;

struct Fixture {
  ClockInstant start = std::chrono::steady_clock::now();
  HostClock clock{start};
  // A stamp sent at host time `sent` that took `delay` to arrive; the controller's clock runs
  // `offset` ahead of the host's.
  bool see(Us sent, Us delay, std::int64_t offset = 1'000'000'000) {
    std::uint64_t t = static_cast<std::uint64_t>(sent.count() + offset);
    return observe_remote_time(clock, t, start + sent + delay);
  }
};

TEST(HostClock, LatenessThresholdIsStrict) {
  struct Case {
    std::uint64_t behind_us;
    bool late;
  } cases[] = {{0, false}, {1'999'999, false}, {2'000'000, false}, {2'000'001, true}};
  for (const auto& c : cases) {
    Fixture f;
    ClockInstant at = f.start + 1s;
    EXPECT_FALSE(observe_remote_time(f.clock, 5'000'000'000, at));  // the first stamp sets the baseline
    // A stamp seen at the same instant (no decay) that is `behind_us` older.
    EXPECT_EQ(observe_remote_time(f.clock, 5'000'000'000 - c.behind_us, at), c.late) << c.behind_us;
  }
}

TEST(HostClock, ADelayJumpIsLateForFiveSecondsThenResynchronises) {
  Fixture f;
  Us t{0};
  for (int i = 0; i < 10; ++i, t += 100ms) EXPECT_FALSE(f.see(t, 20ms));
  // The path gets 2.5 s slower for good.
  Us first_late = t;
  // Everything that arrives within 5 s of the first late arrival (5 s included) is late.
  for (; t <= first_late + 5s; t += 100ms) EXPECT_TRUE(f.see(t, 2520ms)) << t.count();
  // More than 5 s after the first late arrival: judged on time, and so is what follows.
  t = first_late + 5s + 1ms;
  EXPECT_FALSE(f.see(t, 2520ms));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.see(t += 100ms, 2520ms));
  EXPECT_FALSE(f.clock.late_since);
}

TEST(HostClock, EarlierStampsLowerTheBaselineAndSlowDriftIsFollowed) {
  Fixture f;
  EXPECT_FALSE(f.see(0us, 500ms));
  // A stamp far ahead of the host: a negative sample becomes the baseline at once.
  EXPECT_FALSE(observe_remote_time(f.clock, std::numeric_limits<std::uint64_t>::max() / 2, f.start + 1s));
  EXPECT_EQ(f.clock.baseline, static_cast<std::int64_t>(1'000'000 - std::numeric_limits<std::uint64_t>::max() / 2));

  // A controller clock 0.9 ms per second slower than the host's, over ten minutes.
  Fixture g;
  for (int s = 0; s <= 600; ++s) {
    std::int64_t drift = s * 900;  // microseconds lost by the controller
    EXPECT_FALSE(g.see(Us(s * 1'000'000), 30ms, 1'000'000'000 - drift)) << s;
  }
}

TEST(HostClock, ExtremeStampsWrapInsteadOfOverflowing) {
  Fixture f;
  const std::uint64_t stamps[] = {0, 1, std::numeric_limits<std::uint64_t>::max(),
                                  std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1, 0};
  ClockInstant now = f.start;
  for (std::uint64_t t : stamps) {
    observe_remote_time(f.clock, t, now);
    now += 1h * 24 * 365;  // a year between stamps also wraps the decay
  }
  // A stamp before the clock's own start counts as host time 0.
  HostClock g(f.start);
  EXPECT_FALSE(observe_remote_time(g, 5, f.start - 1s));
  EXPECT_EQ(g.baseline, -5);
}

}  // namespace
}  // namespace tessary::link::host
