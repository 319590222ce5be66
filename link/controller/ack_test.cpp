// The acknowledgement repeats: when each is due, and the session's repeat timer, which sleeps
// while nothing is due and must still wake for every new acknowledgement.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "link/controller/engine.h"

namespace tessary::link {
namespace {

using namespace std::chrono_literals;
using Clock = AckState::Clock;
using Sent = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

TEST(AckState, RepeatsThreeTimesAtTheGapThenOnlyForANewerNumber) {
  auto now = Clock::time_point{} + 1h;
  Sent sent;
  AckState a([&](std::uint32_t s, std::uint64_t t) { sent.emplace_back(s, t); }, [&] { return now; });
  EXPECT_FALSE(a.next_repeat(30ms));  // nothing sent yet: no timer
  a.repeat(30ms);
  a.send_video_ack(10, 100);
  EXPECT_EQ(a.next_repeat(30ms), now + 30ms);
  const auto t0 = now;
  now += 29ms;
  a.repeat(30ms);
  EXPECT_EQ(sent.size(), 1u);  // not yet
  for (int i = 1; i <= 3; ++i) {
    now = t0 + i * 30ms;
    EXPECT_EQ(a.next_repeat(30ms), now);
    a.repeat(30ms);
  }
  EXPECT_EQ(sent, (Sent(4, {10, 100})));
  EXPECT_FALSE(a.next_repeat(30ms));  // repeats used up: the timer sleeps
  now += 1s;
  a.repeat(30ms);
  a.send_video_ack(9, 90);  // older: never sent, wakes nothing
  EXPECT_FALSE(a.next_repeat(30ms));
  a.resend_newest();  // the ping's resend leaves the repeats as they are
  EXPECT_FALSE(a.next_repeat(30ms));
  a.send_video_ack(11, 110);
  EXPECT_EQ(a.next_repeat(30ms), now + 30ms);
  EXPECT_EQ(sent, (Sent{{10, 100}, {10, 100}, {10, 100}, {10, 100}, {10, 100}, {11, 110}}));
}

// The timer on a real runtime and clock: each acknowledgement, the first and one sent after the
// timer went to sleep, goes out four times, at least the gap apart.
TEST(AckState, RepeatTimerSleepsWhileNothingIsDueAndWakesForTheNextAcknowledgement) {
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, Clock::time_point>> sent;
  // The instant the state took for each send (the send itself follows a little later).
  std::atomic<Clock::time_point> stamped{};
  AckState a(
      [&](std::uint32_t s, std::uint64_t) {
        std::lock_guard lk(mu);
        sent.emplace_back(s, stamped.load());
      },
      [&] {
        auto t = Clock::now();
        stamped.store(t);
        return t;
      });
  const auto count = [&] {
    std::lock_guard lk(mu);
    return sent.size();
  };
  rt::Runtime rt;
  boost::asio::co_spawn(rt.executor(), a.run_repeats(30ms), boost::asio::detached);
  a.send_video_ack(5, 1);
  ASSERT_TRUE(rt::testing::eventually([&] { return count() == 4 && !a.next_repeat(30ms); }));
  a.send_video_ack(6, 2);
  ASSERT_TRUE(rt::testing::eventually([&] { return count() == 8 && !a.next_repeat(30ms); }));
  std::lock_guard lk(mu);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, i < 4 ? 5u : 6u) << i;
    if (i % 4 != 0) {
      EXPECT_GE(sent[i].second - sent[i - 1].second, 30ms) << i;
    }
  }
}

}  // namespace
}  // namespace tessary::link
