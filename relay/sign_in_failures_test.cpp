// The table of failed sign-ins on its own, with times given by the test: the relay reads a
// steady clock, and a clock that goes back is what the table must survive all the same.
#include "relay/sign_in_failures.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessary::relay
