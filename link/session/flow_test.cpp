/*
 * Drives the flow controller in virtual time, so delays, holds and rates come out as exact
 * numbers. A small harness records frames at chosen instants and acknowledges them with arrival
 * stamps that carry a chosen queueing delay; the tests then compare a snapshot of the state. They
 * go from the sliding minimum through targets, send window and acknowledgements to the rate steps.
 * The last test uses the real clock and threads instead, because it checks that a blocked sender
 * is woken.
 */
#include "link/session/flow.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessary::link {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const FlowInstant T0 = FlowInstant() + std::chrono::hours(1);

std::vector<double> values(const WindowMin& w) {
  std::vector<double> v;
  for (const auto& s : w) v.push_back(s.value);
  return v;
}

TEST(WindowMinimum, KeepsTheMinimumOfTheLastTenSeconds) {
  WindowMin w;
  window_min_push(w, 5, T0);
  window_min_push(w, 3, T0 + 100ms);
  window_min_push(w, 4, T0 + 200ms);
  // Once the later 3 arrives, 5 can't be the minimum again; 4 stays because it will outlive 3.
  EXPECT_EQ(values(w), (std::vector<double>{3, 4}));
  EXPECT_EQ(window_min(w), 3);

  WindowMin x;
  window_min_push(x, 2, T0);
  window_min_push(x, 7, T0 + 10s);
  EXPECT_EQ(values(x), (std::vector<double>{2, 7})) << "exactly 10 s old stays";
  window_min_push(x, 8, T0 + 10s + 1us);
  EXPECT_EQ(values(x), (std::vector<double>{7, 8}));

  WindowMin eq;
  window_min_push(eq, 4, T0);
  window_min_push(eq, 4, T0 + 1s);
  ASSERT_EQ(eq.size(), 1u);
  EXPECT_EQ(eq.front().time, T0 + 1s) << "an equal value replaces the older sample";

  WindowMin later;
  window_min_push(later, 1, T0);
  window_min_push(later, 9, T0 + 11s);
  EXPECT_EQ(values(later), (std::vector<double>{9})) << "the larger newcomer is the minimum now";

  WindowMin back;
  window_min_push(back, 1, T0 + 20s);
  window_min_push(back, 6, T0);
  EXPECT_EQ(values(back), (std::vector<double>{1, 6})) << "a sample from before the oldest expires nothing";
}

// A flow state driven in virtual time: frames recorded at given instants and acknowledged
// with arrival stamps that put a chosen queueing delay on top of the base offset.
struct Flow {
  FlowState f{T0};
  std::uint32_t send(milliseconds at, std::uint64_t size = 1000) { return flow_record_sent(f, size, T0 + at); }
  // The controller saw the frame `queue_ms` later than the emptiest path would have shown it.
  void ack(std::uint32_t seq, milliseconds sent_at, double queue_ms, milliseconds now) {
    // The state's base is T0 as well, so a frame's offset comes out as exactly queue_ms whatever
    // its send time.
    auto arrived = static_cast<std::uint64_t>((sent_at.count() + queue_ms) * 1000.0);
    flow_on_ack(f, seq, arrived, T0 + now);
  }
};

TEST(FlowControlTargets, StartsAt4000AndANewTargetAppliesAtOnce) {
  Flow fl;
  EXPECT_EQ(flow_target(fl.f), 4000u);
  flow_set_target(fl.f, 8000, true);
  auto v = fl.f.view();
  EXPECT_EQ(v.rate, 8000);
  EXPECT_EQ(v.max, 8000u);
  EXPECT_EQ(v.published, 8000u);
  flow_set_target(fl.f, 8000, false);
  EXPECT_EQ(flow_target(fl.f), 8000u);
}

TEST(FlowControlWindow, FrameCountAndByteWindow) {
  {
    Flow fl;
    EXPECT_TRUE(flow_may_send(fl.f, 5u << 20)) << "nothing in flight: any size";
    // One-byte frames stay far below the byte window, so the refusal must come from the frame
    // count.
    for (int i = 0; i < 32; ++i) fl.send(0ms, 1);
    EXPECT_FALSE(flow_may_send(fl.f, 1)) << "32 frames in flight";
    EXPECT_TRUE(fl.f.view().limited);
  }
  struct Case {
    const char* what;
    std::uint32_t kbps;
    std::optional<int> rtt_ms;
    std::uint64_t window;
  };
  const Case cases[] = {
      {"no round trip yet: 0.125 x 4000 x 150", 4000, std::nullopt, 75000},
      {"minimum round trip 10 ms", 4000, 10, 30000},
      {"500 kbit/s, 20 ms: 4375 raised to the floor", 500, 20, 16384},
  };
  for (const auto& c : cases) {
    Flow fl;
    flow_set_target(fl.f, c.kbps, true);
    if (c.rtt_ms) {
      // The acknowledgement sets the minimum round trip, to which the window adds 50 ms: for 10
      // ms, 0.125 x 4000 x 60 = 30000.
      auto s = fl.send(0ms);
      fl.ack(s, 0ms, 0, milliseconds(*c.rtt_ms));
    }
    // With nothing in flight any size would pass, so one byte is kept outstanding: window - 1 then
    // just fits, and window is one byte over.
    fl.send(1000ms, 1);
    EXPECT_TRUE(flow_may_send(fl.f, c.window - 1)) << c.what;
    EXPECT_FALSE(flow_may_send(fl.f, c.window)) << c.what;
  }
}

TEST(FlowControlAcks, StaleAndFutureAcksChangeNothingButWake) {
  Flow fl;
  auto s1 = fl.send(0ms);
  fl.send(0ms);
  fl.ack(s1, 0ms, 0, 5ms);
  auto before = fl.f.view();
  struct Case {
    const char* what;
    std::uint32_t seq;
  };
  for (const Case& c : {Case{"not sent yet", 3}, Case{"equal to the highest acknowledged", 1}, Case{"older", 0}}) {
    auto counter = fl.f.change_counter();
    fl.ack(c.seq, 0ms, 0, 6ms);
    auto after = fl.f.view();
    EXPECT_EQ(after.in_flight, before.in_flight) << c.what;
    EXPECT_EQ(after.highest_acked, before.highest_acked) << c.what;
    EXPECT_EQ(after.srtt, before.srtt) << c.what;
    EXPECT_NE(fl.f.change_counter(), counter) << c.what;
  }
}

TEST(FlowControlAcks, AnAckRemovesEarlierFramesButOnlyItsOwnSendTimeIsSampled) {
  Flow fl;
  fl.send(0ms);
  fl.send(0ms);
  auto s3 = fl.send(10ms);
  auto s4 = fl.send(20ms);
  auto s5 = fl.send(30ms);
  fl.ack(2, 0ms, 0, 40ms);  // frames 1 and 2 go
  ASSERT_EQ(fl.f.view().in_flight, 3u);
  ASSERT_EQ(s3, 3u);
  (void)s4;
  fl.ack(s5, 30ms, 0, 45ms);
  auto v = fl.f.view();
  EXPECT_EQ(v.in_flight, 0u);
  EXPECT_EQ(v.bytes_in_flight, 0u);
  EXPECT_DOUBLE_EQ(*v.min_rtt, 15.0) << "frame 5's round trip; 3's would be 35";
}

TEST(FlowControlAcks, ResetIgnoresEarlierFramesAndAChangedPathForgetsThem) {
  Flow fl;
  auto a = fl.send(0ms);
  auto b = fl.send(0ms);
  flow_reset(fl.f, false);
  // Both frames lie at or below the mark the reset left, so they leave the queue without giving a
  // round trip. Frame c is past the mark and counts: 27 - 20 = 7 ms.
  fl.ack(a, 0ms, 0, 10ms);
  fl.ack(b, 0ms, 0, 10ms);
  EXPECT_EQ(fl.f.view().srtt, 0) << "acknowledgements of frames sent before the reset don't count";
  auto c = fl.send(20ms);
  fl.ack(c, 20ms, 0, 27ms);
  EXPECT_DOUBLE_EQ(fl.f.view().srtt, 7.0);

  // With a 7 ms round trip the window is 0.125 x 4000 x 57 = 28500, which 70001 + 20000 exceeds.
  // After the changed reset nothing is in flight, so the same request passes.
  fl.send(30ms, 70000);
  fl.send(30ms, 1);
  EXPECT_FALSE(flow_may_send(fl.f, 20000));
  flow_reset(fl.f, true);
  EXPECT_TRUE(flow_may_send(fl.f, 20000));
  EXPECT_EQ(fl.f.view().bytes_in_flight, 0u);
}

TEST(FlowControlAcks, WithdrawnFrameLeavesTheWindow) {
  Flow fl;
  fl.send(0ms, 100);
  auto s = fl.send(0ms, 5000);
  // Unlike an acknowledgement, a withdrawal takes out just the named frame; the earlier one of 100
  // bytes stays in flight.
  flow_record_ack(fl.f, s);
  auto v = fl.f.view();
  EXPECT_EQ(v.in_flight, 1u);
  EXPECT_EQ(v.bytes_in_flight, 100u);
}

TEST(FlowControlRate, DecreaseTable) {
  struct Case {
    double rate;
    std::uint32_t max;
    std::optional<double> busy;
    double expected;
  };
  const Case cases[] = {
      {4000, 4000, 3000, 2550},  // min(3600, 2550)
      {4000, 4000, std::nullopt, 3200},
      {320, 1200, std::nullopt, 300},  // floor max(1200 / 6, 300)
      {4000, 4000, 100, 666},          // floor 4000 / 6
      {200, 200, std::nullopt, 200},   // the floor never exceeds max
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(flow_decreased_rate(c.rate, c.max, c.busy), c.expected) << c.rate;
}

TEST(FlowControlRate, PublishTable) {
  struct Case {
    double rate;
    std::uint32_t max;
    std::uint32_t published;
  };
  // From 4000, a rise has to reach 200: 4150 is held back, and 4199.5 passes because it rounds to
  // 4200. 3999 is a fall and 4100 equals max, so both apply at once.
  const Case cases[] = {
      {4150, 8000, 4000}, {4200, 8000, 4200}, {3999, 8000, 3999}, {4100, 4100, 4100}, {4199.5, 8000, 4200},
  };
  for (const auto& c : cases) EXPECT_EQ(flow_publish(4000, c.rate, c.max), c.published) << c.rate;
}

// Frames of 3750 bytes whose acknowledgements show 40 ms of queueing after one clean sample.
TEST(FlowControlRate, QueueingDelayLowersTheRateThenHolds) {
  struct Case {
    const char* what;
    int spacing_ms;  // send spacing; arrivals 40 ms later than the first sample's offset
    double rate;
  };
  // 10 ms apart a queue stands between arrivals: busy rate 3750 x 8000 / 10000 = 3000.
  // 50 ms apart it drains in between: no busy rate.
  for (const Case& c : {Case{"busy rate 3000", 10, 2550}, Case{"no busy rate", 50, 3200}}) {
    Flow fl;
    // The first sample has no queueing, so the smallest of the last three is still 0 at the third
    // acknowledgement and becomes 40 at the fourth, which makes the one decrease. The gap after
    // the first arrival is 50 or 90 ms, too long to count as busy in either case.
    for (int i = 0; i < 4; ++i) {
      auto sent = milliseconds(i * c.spacing_ms);
      auto seq = fl.send(sent, 3750);
      fl.ack(seq, sent, i == 0 ? 0 : 40, sent + 45ms);
    }
    auto v = fl.f.view();
    EXPECT_DOUBLE_EQ(v.rate, c.rate) << c.what;
    EXPECT_EQ(v.published, static_cast<std::uint32_t>(c.rate)) << c.what;
    ASSERT_TRUE(v.backoff) << c.what;
    EXPECT_EQ(v.backoff->count, 1u);
    ASSERT_TRUE(v.hold_until);
    auto last_ack = T0 + milliseconds(3 * c.spacing_ms + 45);
    // hold = (srtt + d) / 1000 s, srtt 45 ms, d 40 ms: 85 ms, raised to 100 ms.
    EXPECT_EQ(*v.hold_until - last_ack, 100ms) << c.what;

    // Still queued, inside the hold: nothing changes.
    auto sent = milliseconds(4 * c.spacing_ms);
    auto seq = fl.send(sent, 3750);
    // This one comes 10 or 50 ms after the decrease, within the 100 ms hold.
    fl.ack(seq, sent, 40, sent + 45ms);
    EXPECT_DOUBLE_EQ(fl.f.view().rate, c.rate) << c.what;
    EXPECT_EQ(fl.f.view().backoff->count, 1u) << c.what;
  }
}

TEST(FlowControlRate, ClearPathRaisesTheRateTheEncoderUsesUpToMax) {
  Flow g;
  for (int i = 0; i < 4; ++i) {
    auto sent = milliseconds(i * 50);
    auto seq = g.send(sent, 3750);
    g.ack(seq, sent, i == 0 ? 0 : 40, sent + 45ms);
  }
  ASSERT_DOUBLE_EQ(g.f.view().rate, 3200);
  // After the hold, clean acknowledgements of frames that use the rate (20,000 bytes every
  // 50 ms is 3200 kbit/s): 100 kbit/s plus 15 % per second, at most 0.2 s counted per step.
  double last = 3200;
  for (int i = 0; i < 60; ++i) {
    // The last queued arrival was at 190 ms, so starting at 1200 ms leaves a gap of over a second.
    // That clears the old delay samples, and the first two acknowledgements only refill them.
    auto sent = milliseconds(1200 + i * 50);
    auto seq = g.send(sent, 20000);
    g.ack(seq, sent, 0, sent + 45ms);
    EXPECT_GE(g.f.view().rate, last);
    last = g.f.view().rate;
  }
  // Step 3 of 60 counts t = 0; each later one 50 ms: 3200 grows past 3700 within 3 s.
  EXPECT_GT(last, 3700);
  // The first growing step adds 100 x 0.05 + 0.0075 x 3200 = 29 kbit/s, and 57 such steps would
  // pass 4000, so max is what stops the rise.
  EXPECT_LE(last, 4000);
  EXPECT_FALSE(g.f.view().backoff);
  EXPECT_FALSE(g.f.view().capacity);
}

TEST(FlowControlRate, AcksMoreThanASecondApartRestartTheSamples) {
  Flow fl;
  for (int i = 0; i < 3; ++i) {
    auto seq = fl.send(milliseconds(i * 10));
    fl.ack(seq, milliseconds(i * 10), 0, milliseconds(i * 10 + 5));
  }
  EXPECT_EQ(fl.f.view().delay_samples, 3u);
  auto seq = fl.send(2000ms);
  // Arrivals at 20 ms and 2000 ms are 1980 ms apart, so the three older samples go and only the
  // new one remains.
  fl.ack(seq, 2000ms, 0, 2005ms);
  EXPECT_EQ(fl.f.view().delay_samples, 1u);
}

TEST(FlowControlAdmit, RefusedEncoderWakesOnAnAckOrStops) {
  FlowState f;
  // Before the first round trip the window is 75000 bytes, so 70000 + 10000 is refused until the
  // acknowledgement empties the queue.
  auto s = flow_record_sent(f, 70000, FlowClock::now());
  std::atomic<bool> stop{false};
  std::thread acker([&] {
    std::this_thread::sleep_for(20ms);
    flow_on_ack(f, s, 1000, FlowClock::now());
  });
  EXPECT_TRUE(flow_admit(f, 10000, stop));
  acker.join();

  flow_record_sent(f, 70000, FlowClock::now());
  flow_record_sent(f, 1, FlowClock::now());
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    // The flag is set before the wake-up, so a sender roused by it finds the flag already raised
    // and gives up.
    stop = true;
    f.wake_all();
  });
  EXPECT_FALSE(flow_admit(f, 10000, stop));
  stopper.join();
  EXPECT_EQ(flow_frame_bytes(4000, 30), 16666u);
  EXPECT_EQ(flow_frame_bytes(4000, 1), 500000u);
  // Zero frames per second counts as 1, which also keeps the division defined.
  EXPECT_EQ(flow_frame_bytes(4000, 0), 500000u);
}

}  // namespace
}  // namespace tessary::link
