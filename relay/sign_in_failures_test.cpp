// The table of failed sign-ins on its own, with times given by the test: the relay reads a
// steady clock, and a clock that goes back is what the table must survive all the same.
#include "relay/sign_in_failures.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary::relay {
namespace {

// "late" failed ahead of the clock's later fall; "early" keeps the front of the table within
// the minute, so only asking for "late" finds every failure of its outside the minute. Its entry
// goes then: kept empty, it was counted as a name and read before its first failure once it
// reached the front.
TEST(SignInFailures, AClockThatGoesBackLeavesNoEmptyEntry) {
  SignInFailures f(8, {});
  f.failed("early", 10000);
  for (int i = 0; i < 5; ++i) f.failed("late", 60000);
  EXPECT_FALSE(f.refused("late", 30000));
  EXPECT_EQ(f.names(), 1u);
  EXPECT_FALSE(f.refused("early", 70000));  // "early"'s minute has passed
  EXPECT_EQ(f.names(), 0u);
  // Counting starts afresh.
  for (int i = 0; i < 4; ++i) f.failed("late", 70000);
  EXPECT_FALSE(f.refused("late", 70000));
  f.failed("late", 70000);
  EXPECT_TRUE(f.refused("late", 70000));
  EXPECT_EQ(f.names(), 1u);
}

void fail(SignInFailures& f, const std::string& name, std::size_t times, std::uint64_t now) {
  for (std::size_t i = 0; i < times; ++i) f.failed(name, now);
}

// A locked name, then more other names than the table holds, each with one to four failures:
// they push out each other, never the lock before its minute ends. Before, the lock went with
// the first name past the room, and its name had five more guesses.
TEST(SignInFailures, ALockOutlastsAFloodOfNamesBelowIt) {
  constexpr std::size_t kRoom = 8;
  for (std::size_t each = 1; each < SignInFailures::kPerMinute; ++each) {
    SignInFailures f(kRoom, {});
    fail(f, "tech", SignInFailures::kPerMinute, 1000);
    for (std::size_t i = 0; i < kRoom + 1; ++i) fail(f, "other " + std::to_string(i), each, 2000 + i);
    EXPECT_EQ(f.names(), kRoom) << each;
    EXPECT_TRUE(f.refused("tech", 60999)) << each;
    EXPECT_FALSE(f.refused("tech", 61000)) << each;  // its minute has passed
    // The oldest below the lock went to make room.
    fail(f, "other 0", SignInFailures::kPerMinute - each, 61000);
    EXPECT_FALSE(f.refused("other 0", 61000)) << each;
    fail(f, "other 8", SignInFailures::kPerMinute - each, 61000);
    EXPECT_TRUE(f.refused("other 8", 61000)) << each;
  }
}

// With every name kept locked, a name the table can't hold is refused as locked and not kept;
// once a lock ends there is room again. One name below its lock is room enough.
TEST(SignInFailures, ATableFullOfLocksRefusesNamesItCantHold) {
  constexpr std::size_t kRoom = 4;
  SignInFailures f(kRoom, {});
  for (std::size_t i = 0; i < kRoom - 1; ++i) fail(f, "lock " + std::to_string(i), SignInFailures::kPerMinute, 1000);
  fail(f, "last", SignInFailures::kPerMinute - 1, 1000);
  EXPECT_FALSE(f.refused("fresh", 2000));
  f.failed("fresh", 2000);  // pushes out "last"
  EXPECT_EQ(f.names(), kRoom);

  fail(f, "fresh", SignInFailures::kPerMinute - 1, 3000);  // the table is all locks now
  EXPECT_EQ(f.locked(), kRoom);
  EXPECT_TRUE(f.refused("new", 3000));
  f.failed("new", 3000);
  EXPECT_EQ(f.names(), kRoom);
  EXPECT_TRUE(f.refused("lock 0", 3000));
  EXPECT_TRUE(f.refused("last", 60999));

  // The first three locks end at 61000 ("fresh" at 62000).
  EXPECT_FALSE(f.refused("new", 61000));
  EXPECT_EQ(f.locked(), 1u);
  EXPECT_TRUE(f.refused("fresh", 61999));
  EXPECT_FALSE(f.refused("fresh", 62000));
}

// A lock ends as its first failure leaves the minute; the later ones still count, so one more
// failure locks it again, as before the table had locks of its own.
TEST(SignInFailures, ALockThatEndsKeepsItsLaterFailures) {
  SignInFailures f(4, {});
  f.failed("tech", 1000);
  fail(f, "tech", SignInFailures::kPerMinute - 1, 50000);
  EXPECT_TRUE(f.refused("tech", 60999));
  EXPECT_FALSE(f.refused("tech", 61000));
  EXPECT_EQ(f.locked(), 0u);
  f.failed("tech", 61000);
  EXPECT_TRUE(f.refused("tech", 109999));
  EXPECT_FALSE(f.refused("tech", 110000));
}

}  // namespace
}  // namespace tessary::relay
