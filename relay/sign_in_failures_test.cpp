// The count of failed sign-ins on its own, with times given by the test: the relay reads a
// steady clock, and a clock that goes back is what the count must survive all the same. The key
// is fixed (all zeros), so which names share counters is the same at every run.
#include "relay/sign_in_failures.h"

#include <gtest/gtest.h>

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
// minute windows, `tech` has at most five guesses answered within the minute from its first,
// and exactly five where the array is roomy enough that the flood doesn't overstate it.
TEST(SignInFailures, NoFloodOfNamesBuysAGuess) {
  struct Case {
    const char* what;
    unsigned counters_log2;
    std::size_t locked, new_names, rounds;
    std::uint64_t start;          // of the first guess at `tech`
    std::uint64_t round_ms;       // between rounds
    std::optional<std::size_t> answered;  // exactly, where the flood can't reach `tech`'s counters
  };
  const Case cases[] = {
      {"eight counters, seven names locked", 3, 7, 1, 100, 1000, 100, std::nullopt},
      {"eight counters, nothing locked", 3, 0, 1, 100, 1000, 100, std::nullopt},
      {"a small array under a flood its size", 12, 800, 100, 100, 1000, 500, std::nullopt},
      {"the relay's array, the attacker's figures", SignInFailures::kCountersLog2, 58000, 4000, 100, 1000, 400, 5},
      {"the relay's array, rounds across a window's end", SignInFailures::kCountersLog2, 58000, 4000, 100,
       kMinute - 3000, 100, 5},
  };
  for (const auto& c : cases) {
    SignInFailures f({}, c.counters_log2);
    for (std::size_t i = 0; i < c.locked; ++i) fail(f, "locked " + std::to_string(i), SignInFailures::kPerMinute, 500);
    std::size_t answered = 0, fresh = 0;
    std::uint64_t now = c.start;
    for (std::size_t r = 0; r < c.rounds && now < c.start + kMinute; ++r, now += c.round_ms) {
      for (int g = 0; g < 4; ++g) {
        if (f.refused("tech", now)) continue;
        f.failed("tech", now);
        ++answered;
      }
      for (std::size_t i = 0; i < c.new_names; ++i) f.failed("new " + std::to_string(fresh++), now);
    }
    EXPECT_LE(answered, SignInFailures::kPerMinute) << c.what;
    if (c.answered) {
      EXPECT_EQ(answered, *c.answered) << c.what;
    }
    EXPECT_TRUE(f.refused("tech", c.start + kMinute - 1)) << c.what;
  }
}

// A lock lasts until its failures have left both windows: at least the minute from the fifth
// failure, at most two minutes from the window the first fell in. A clock that goes back stays
// in the window it had reached.
TEST(SignInFailures, ALockLastsItsMinuteAndNoMoreThanTwo) {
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
      {"four are no lock", {{1000, 4, false}, {119999, 0, false}}},
      {"across a window's end",
       {{50000, 3, false}, {60999, 0, false}, {61000, 2, true}, {119999, 0, true}, {120000, 0, false}}},
      {"a window between forgets", {{1000, 3, false}, {121000, 2, false}}},
      {"a clock that goes back", {{70000, 5, true}, {30000, 0, true}, {179999, 0, true}, {180000, 0, false}}},
      {"failures behind the window reached", {{70000, 2, false}, {30000, 3, true}, {180000, 0, false}}},
  };
  for (const auto& c : cases) {
    SignInFailures f({}, 16);
    for (const auto& s : c.steps) {
      fail(f, "tech", s.failures, s.at);
      EXPECT_EQ(f.refused("tech", s.at), s.refused) << c.what << " at " << s.at;
    }
  }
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
