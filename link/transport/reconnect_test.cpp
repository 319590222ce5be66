/*
 * Drives the reconnect delay rule through Reconnect with scripted failures, so no test sleeps or
 * opens a connection. Jitter is replaced by a fixed choice of zero or the maximum, which makes
 * each wait exact. The state under test is the stored delay, which carries over from one failed()
 * call to the next. The last test samples the real random source instead.
 */
#include "link/transport/reconnect.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessary::link {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

const proto::Problem kLost = proto::Problem::server_lost("the server closed the control stream");

// Quick failures, with the jitter at its lowest and at its highest.
TEST(Reconnect, QuickFailuresGrowToTenSecondsWithJitterAtBothEnds) {
  struct Case { const char* name; bool high; std::vector<ms> waits; };
  // The highest waits add a quarter of the base: 500 + 125 = 625 and 8000 + 2000 = 10000. The cap
  // holds the stored delay, not the wait, so 10000 + 2500 = 12500 is right.
  const Case cases[] = {
      {"lowest", false, {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 10000ms, 10000ms}},
      {"highest", true, {625ms, 1250ms, 2500ms, 5000ms, 10000ms, 12500ms, 12500ms}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> asked;
    Reconnect r([&](std::uint32_t most) { asked.push_back(most); return c.high ? most : 0u; });
    for (ms want : c.waits) EXPECT_EQ(r.failed(100ms, kLost), want) << c.name;
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{125, 250, 500, 1000, 2000, 2500, 2500})) << c.name;
  }
}

TEST(Reconnect, IncompatibleWaitsAMinuteAndKeepsTheStoredDelay) {
  Reconnect r([](std::uint32_t) { return 0u; });
  r.failed(1s, kLost);
  r.failed(1s, kLost);
  ASSERT_EQ(r.stored(), 2000ms);
  // The minute comes back without touching the stored 2000 ms, which the next ordinary failure
  // then waits.
  EXPECT_EQ(r.failed(1s, proto::Problem::incompatible(9, 8)), 60s);
  EXPECT_EQ(r.stored(), 2000ms);
  EXPECT_EQ(r.failed(1s, kLost), 2000ms);
}

TEST(Reconnect, AnAttemptThatStayedUpStartsOver) {
  struct Case { std::chrono::steady_clock::duration attempt; ms wait; ms stored; };
  // Four quick failures leave 8 s stored; then the length of the fifth attempt decides.
  const Case cases[] = {
      {30s, 500ms, 1000ms},
      {20s, 8000ms, 10000ms},  // exactly 20 s hasn't stayed up "more than" 20 s
      {20s + 1ms, 500ms, 1000ms},
  };
  for (const auto& c : cases) {
    Reconnect r([](std::uint32_t) { return 0u; });
    // Stored delay after each failure: 1000, 2000, 4000, 8000 ms.
    for (int i = 0; i < 4; ++i) r.failed(1s, kLost);
    EXPECT_EQ(r.failed(c.attempt, kLost), c.wait);
    EXPECT_EQ(r.stored(), c.stored);
  }
}

TEST(Reconnect, ACleanEndRestartsFromTheFirstDelay) {
  Reconnect r([](std::uint32_t) { return 0u; });
  for (int i = 0; i < 6; ++i) r.failed(1s, kLost);
  r.clean_end();
  EXPECT_EQ(r.failed(1s, kLost), 500ms);
}

TEST(Reconnect, SystemJitterStaysInItsRangeAndReachesBothEnds) {
  bool low = false, high = false;
  // Stops once both ends were seen; 2000 draws from four values make missing one practically
  // impossible.
  for (int i = 0; i < 2000 && !(low && high); ++i) {
    std::uint32_t v = system_jitter(3);
    ASSERT_LE(v, 3u);
    low |= v == 0;
    high |= v == 3;
  }
  EXPECT_TRUE(low && high);
  EXPECT_EQ(system_jitter(0), 0u);
}

}  // namespace
}  // namespace tessary::link
