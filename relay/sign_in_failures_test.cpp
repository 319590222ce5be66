// The count of failed sign-ins on its own, and the minute windows it shares with the exact
// counts, with times given by the test: the relay reads a steady clock, and a clock that goes
// back is what the count must survive all the same. The key is fixed (all zeros), so which names
// share counters is the same at every run.
#include "relay/sign_in_failures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::relay {
namespace {

constexpr std::uint64_t kMinute = SignInFailures::kMinuteMs;

void fail(SignInFailures& f, const std::string& name, std::size_t times, std::uint64_t now) {
  for (std::size_t i = 0; i < times; ++i) f.failed(name, now);
}

// What an attacker tried on the bounded table this replaced: lock many made-up names, then play
// rounds of four wrong guesses at `tech` and a batch of new names, so that the names push out
// `tech`'s count before it locks. Whatever the flood and wherever the rounds fall against the
// minute windows, `tech` has at most five guesses answered within the minute from its first, and
// its first round is answered whole (an array so overstated that it refuses `tech` from the
// start would pass the bound too). Where the array is roomy enough that the flood doesn't
// overstate `tech`'s count, exactly: which rounds are answered, and when the lock ends.
TEST(SignInFailures, NoFloodOfNamesBuysAGuess) {
  struct Case {
    const char* what;
    unsigned counters_log2;
    std::size_t locked, new_names, rounds;
    std::uint64_t start;     // of the first guess at `tech`
    std::uint64_t round_ms;  // between rounds
    std::vector<std::size_t> answered;  // in each round from the first, exactly; empty: not known
    std::uint64_t lock_ends = 0;        // the first moment `tech` isn't refused, where known
  };
  const Case cases[] = {
      {"eight counters, seven names locked", 3, 7, 1, 100, 1000, 100, {}},
      {"eight counters, nothing locked", 3, 0, 1, 100, 1000, 100, {}},
      {"a small array under a flood its size", 12, 800, 100, 100, 1000, 500, {}},
      {"the relay's array, the attacker's figures", SignInFailures::kCountersLog2, 58000, 4000, 100, 1000, 400,
       {4, 1}, 2 * kMinute},
      // The first round the window's last, the second the next window's first: the lock holds
      // until the first round's four leave both windows.
      {"the relay's array, rounds across a window's end", SignInFailures::kCountersLog2, 58000, 4000, 100,
       kMinute - 1000, 1000, {4, 1}, 2 * kMinute},
  };
  for (const auto& c : cases) {
    SignInFailures f({}, c.counters_log2);
    for (std::size_t i = 0; i < c.locked; ++i) fail(f, "locked " + std::to_string(i), SignInFailures::kPerMinute, 500);
    std::vector<std::size_t> answered;
    std::size_t fresh = 0;
    std::uint64_t now = c.start;
    for (std::size_t r = 0; r < c.rounds && now < c.start + kMinute; ++r, now += c.round_ms) {
      answered.push_back(0);
      for (int g = 0; g < 4; ++g) {
        if (f.refused("tech", now)) continue;
        f.failed("tech", now);
        ++answered.back();
      }
      for (std::size_t i = 0; i < c.new_names; ++i) f.failed("new " + std::to_string(fresh++), now);
    }
    EXPECT_LE(std::accumulate(answered.begin(), answered.end(), std::size_t{0}), SignInFailures::kPerMinute) << c.what;
    EXPECT_EQ(answered.front(), 4u) << c.what;
    if (!c.answered.empty()) {
      auto want = c.answered;
      want.resize(answered.size());
      EXPECT_EQ(answered, want) << c.what;
    }
    EXPECT_TRUE(f.refused("tech", c.start + kMinute - 1)) << c.what;
    if (c.lock_ends) {
      EXPECT_TRUE(f.refused("tech", c.lock_ends - 1)) << c.what;
      EXPECT_FALSE(f.refused("tech", c.lock_ends)) << c.what;
    }
  }
}

// A lock ends when enough of its failures have left both windows: at the latest when the window
// after its last failure's ends, and perhaps milliseconds after it began. A clock that goes back
// stays in the window it had reached.
TEST(SignInFailures, ALockEndsWhenItsFailuresHaveLeftTheWindows) {
  struct Step {
    std::uint64_t at;
    std::size_t failures;  // made at `at`, then asked
    bool refused;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"five at a window's start", {{1000, 5, true}, {61000, 0, true}, {119999, 0, true}, {120000, 0, false}}},
      {"five at a window's end", {{59000, 5, true}, {118999, 0, true}, {119999, 0, true}, {120000, 0, false}}},
      {"four at a window's end, the fifth at the next one's",
       {{59999, 4, false}, {119998, 1, true}, {119999, 0, true}, {120000, 0, false}, {179999, 0, false}}},
      {"four are no lock", {{1000, 4, false}, {119999, 0, false}}},
      {"across a window's end",
       {{50000, 3, false}, {60999, 0, false}, {61000, 2, true}, {119999, 0, true}, {120000, 0, false}}},
      {"a window between forgets", {{1000, 3, false}, {121000, 2, false}}},
      {"a clock that goes back", {{70000, 5, true}, {30000, 0, true}, {179999, 0, true}, {180000, 0, false}}},
      {"failures behind the window reached", {{70000, 2, false}, {30000, 3, true}, {180000, 0, false}}},
  };
  for (const auto& c : cases) {
    SignInFailures f({}, 16);
    WindowedFailures exact;
    for (const auto& s : c.steps) {
      fail(f, "tech", s.failures, s.at);
      for (std::size_t i = 0; i < s.failures; ++i) exact.failed(s.at);
      EXPECT_EQ(f.refused("tech", s.at), s.refused) << c.what << " at " << s.at;
      EXPECT_EQ(exact.refused(s.at), s.refused) << c.what << " at " << s.at << ", counted exactly";
    }
  }
}

// What the windows bound, whichever count keeps them: a guesser who tries every millisecond until
// he is refused, starting at a window's last one, is answered at most five in any minute and 155
// in the worst hour (every other window answers five, and an hour touches 61), and reaches both.
TEST(SignInFailures, AtMostFiveInAnyMinuteAnd155InTheWorstHour) {
  SignInFailures f({}, 16);
  WindowedFailures exact;
  std::vector<std::uint64_t> sketched, counted;
  for (std::uint64_t now = kMinute - 1; now < 63 * kMinute; ++now) {
    while (!f.refused("tech", now)) {
      f.failed("tech", now);
      sketched.push_back(now);
    }
    while (!exact.refused(now)) {
      exact.failed(now);
      counted.push_back(now);
    }
  }
  EXPECT_EQ(sketched, counted);
  // The most answered within any span of `ms` (the answers are sorted).
  auto most_within = [&](std::uint64_t ms) {
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; j < counted.size(); ++j) {
      while (counted[j] - counted[i] >= ms) ++i;
      most = std::max(most, j - i + 1);
    }
    return most;
  };
  EXPECT_EQ(most_within(kMinute), 5u);
  EXPECT_EQ(most_within(60 * kMinute), 155u);
}

// A flood well below the array's size (names locked by the thousand, more failing once) locks
// none of the names that never failed, and other names' failures never unlock one.
TEST(SignInFailures, AFloodWellBelowTheArraysSizeRefusesNoFreshName) {
  SignInFailures f({}, 20);  // a million counters a window
  fail(f, "locked early", SignInFailures::kPerMinute, 1000);
  for (std::size_t i = 0; i < 10000; ++i) fail(f, "locked " + std::to_string(i), SignInFailures::kPerMinute, 2000);
  for (std::size_t i = 0; i < 100000; ++i) f.failed("once " + std::to_string(i), 3000);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < 10000; ++i) refused += f.refused("fresh " + std::to_string(i), 4000);
  EXPECT_EQ(refused, 0u);
  EXPECT_TRUE(f.refused("locked early", 4000));
  EXPECT_TRUE(f.refused("locked 9999", 4000));
}

}  // namespace
}  // namespace tessary::relay
