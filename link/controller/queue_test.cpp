/*
 * Checks the command queue from outside: messages go in through queue_controller_msg and come back
 * through Fixture::drain, pop_command or next(). All tests but the last run on one thread with a
 * FakeClock, which makes merging, limits and ageing exact. The last one sets several producer
 * threads against a coroutine waiting in next(). The limits exercised are 128 entries, 2 MiB of
 * frames, 65,516 bytes for one frame and two seconds of age for input.
 */
#include "link/controller/queue.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/testing/log_capture.h"
#include "link/controller/test_queue.h"

namespace tessary::link {
namespace {

using proto::ControllerMsg;
using proto::InputEvent;
using proto::ProblemKind;
using Clock = std::chrono::steady_clock;

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
};

// The queue's clock callback captures `this`, so a Fixture has to stay where it was built: a moved
// or copied callback would still read the old object's clock. `clock` is declared first so that it
// outlives the queue.
struct Fixture {
  FakeClock clock;
  CommandQueue q{[this] { return clock.now; }};

  std::vector<ControllerMsg> drain() { return testing::drain(q); }

};

InputEvent move(float x) { return InputEvent::MouseMove{x, x}; }
InputEvent delta(std::int32_t dx, std::int32_t dy) { return InputEvent::MouseDelta{dx, dy}; }
InputEvent click() { return InputEvent::MouseButton{proto::MouseButton::Left, true}; }
ControllerMsg input(std::vector<InputEvent> ev, std::uint64_t t = 5) { return ControllerMsg::Input{t, std::move(ev)}; }
const ControllerMsg kRelease = input({InputEvent::ReleaseAll{}});
// Compares the events and ignores `t`, so a test doesn't depend on the time the queue gives its
// own ReleaseAll.
bool is_release_all(const ControllerMsg& m) {
  auto* in = std::get_if<ControllerMsg::Input>(&m.v);
  return in && in->events == std::vector<InputEvent>{InputEvent::ReleaseAll{}};
}

TEST(CommandQueue, MergesAndKeepsOrder) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    std::vector<ControllerMsg> pushed;
    std::vector<ControllerMsg> sent;
  };
  // In the saturating case kMax + 10 stays at kMax while -5 + -5 gives -10, and `t` stays 1, from
  // the first push. Merged moves take the newest `t` instead, 2 in their case.
  const std::vector<Case> cases{
      {"inside one batch moves and deltas collapse",
       {input({move(.1f), move(.2f), move(.3f), delta(1, 2), delta(3, 4)})},
       {input({move(.3f), delta(4, 6)})}},
      {"a click between moves keeps three events", {input({move(.1f), click(), move(.2f)})}, {input({move(.1f), click(), move(.2f)})}},
      {"an empty batch queues nothing", {input({})}, {}},
      {"single moves in a row leave the newest", {input({move(.1f)}, 1), input({move(.2f)}, 2)}, {input({move(.2f)}, 2)}},
      {"a move after a click does not merge", {input({click()}), input({move(.2f)})}, {input({click()}), input({move(.2f)})}},
      {"deltas across pushes add up with the first t, saturating",
       {input({delta(kMax, -5)}, 1), input({delta(10, -5)}, 2)},
       {input({delta(kMax, -10)}, 1)}},
      {"settings keep the newest and overtake entries",
       {ControllerMsg::Audio{true}, ControllerMsg::Settings{{.fps = 10}}, ControllerMsg::Settings{{.fps = 20}},
        ControllerMsg::Settings{{.fps = 30}}},
       {ControllerMsg::Settings{{.fps = 30}}, ControllerMsg::Audio{true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& m : c.pushed) ASSERT_TRUE(queue_controller_msg(f.q, m).has_value());
    EXPECT_EQ(f.drain(), c.sent);
  }
}

TEST(CommandQueue, LongTextIsSplitAtCharacterBoundaries) {
  Fixture f;
  // 200,000 bytes are 3 × 65,344 + 3,968, hence four pieces.
  ASSERT_TRUE(queue_controller_msg(f.q, input({InputEvent::Text{std::string(200000, 'a')}}, 77)).has_value());
  std::vector<std::size_t> pieces;
  for (const auto& m : f.drain()) {
    auto& in = std::get<ControllerMsg::Input>(m.v);
    EXPECT_EQ(in.t, 77u);
    for (auto& e : in.events) pieces.push_back(std::get<InputEvent::Text>(e.v).text.size());
  }
  EXPECT_EQ(pieces, (std::vector<std::size_t>{65344, 65344, 65344, 3968}));

  // "é" is two bytes: an odd offset would cut one in half.
  std::string text = "x";
  while (text.size() < 140000) text += "\xc3\xa9";
  // The leading "x" puts the two-byte characters at offsets 1-2, 3-4 and so on up to
  // 65,343-65,344. A first piece of the full 65,344 bytes would end inside one, so the cut has to
  // come earlier.
  ASSERT_TRUE(queue_controller_msg(f.q, input({InputEvent::Text{text}})).has_value());
  std::string joined;
  for (const auto& m : f.drain())
    for (auto& e : std::get<ControllerMsg::Input>(m.v).events) {
      auto& piece = std::get<InputEvent::Text>(e.v).text;
      EXPECT_LE(piece.size(), 65344u);
      // A UTF-8 continuation byte has the form 10xxxxxx and masks to 0x80, which would mean the
      // piece starts mid-character; the lead byte 0xC3 masks to 0xC0.
      EXPECT_NE(static_cast<std::uint8_t>(piece.front()) & 0xC0, 0x80);
      joined += piece;
    }
  EXPECT_EQ(joined, text);

  // A key code nobody can split.
  auto r = queue_controller_msg(f.q, input({InputEvent::Key{std::string(65345, 'K'), true}, click()}));
  // 65,345 bytes is one more than the largest text piece, and a key event can't be cut, so the
  // push fails instead of being split.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), proto::Problem::failed("input event exceeds the control lane budget"));
}

TEST(CommandQueue, FullQueueTradesInputForOneReleaseAll) {
  tessary::testing::LogCapture logs("warn");
  Fixture f;
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(queue_controller_msg(f.q, input({click()})).has_value());
  ASSERT_TRUE(queue_controller_msg(f.q, ControllerMsg::Audio{true}).has_value());
  EXPECT_EQ(logs.count("controller command queue full, dropped the queued input"), 1u);
  EXPECT_TRUE(logs.has("dropped=128")) << logs.text();
  auto sent = f.drain();
  ASSERT_EQ(sent.size(), 2u);
  // One ReleaseAll stands in for the 128 clicks, ahead of the Audio whose arrival as the 129th
  // entry forced them out.
  EXPECT_TRUE(is_release_all(sent[0]));
  EXPECT_EQ(sent[1], ControllerMsg(ControllerMsg::Audio{true}));
  EXPECT_EQ(f.q.byte_total(), 0u);
}

TEST(CommandQueue, OverflowClosesForGood) {
  Fixture f;
  // These entries are neither input nor merged, so the queue has nothing to give up when the 129th
  // arrives.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(queue_controller_msg(f.q, ControllerMsg::SelectDisplay{1}).has_value());
  auto r = queue_controller_msg(f.q, ControllerMsg::SelectDisplay{2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), proto::Problem::failed("controller command queue overflow"));
  // The 128 entries still waiting are not handed out after an overflow: the first pop already
  // reports Closed.
  auto taken = f.q.pop_command();
  EXPECT_EQ(taken.what, CommandQueue::Taken::What::Closed);
  EXPECT_TRUE(taken.overflowed);
  for (auto m : {ControllerMsg(ControllerMsg::Settings{}), input({click()})}) {
    auto again = queue_controller_msg(f.q, m);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), ProblemKind::SessionEnded);
  }
}

TEST(CommandQueue, ByteLimitCountsFrames) {
  Fixture f;
  // ListDir paths of ~65,000 bytes: the 33rd would pass 2 MiB.
  const ControllerMsg big = ControllerMsg::ListDir{std::string(65000, 'p')};
  // 32 × 65,000 is 2,080,000 bytes, under the limit of 2,097,152, and 33 × 65,000 is 2,145,000,
  // over it. With 33 entries the count limit of 128 plays no part.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(queue_controller_msg(f.q, big).has_value()) << i;
  EXPECT_FALSE(queue_controller_msg(f.q, big).has_value());
}

TEST(CommandQueue, StaleInputBecomesReleaseAll) {
  for (auto [wait, stale] : {std::pair{std::chrono::milliseconds(2000), false}, {std::chrono::milliseconds(2500), true}}) {
    tessary::testing::LogCapture logs("warn");
    Fixture f;
    ASSERT_TRUE(queue_controller_msg(f.q, input({click()})).has_value());
    ASSERT_TRUE(queue_controller_msg(f.q, ControllerMsg::Audio{false}).has_value());
    // The clock moves between push and drain, so age is judged when entries are taken out. Exactly
    // 2,000 ms is still fresh. The Audio is just as old but survives, because ageing applies to
    // input.
    f.clock.now += wait;
    auto sent = f.drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(is_release_all(sent[0]), stale);
    EXPECT_EQ(logs.has("dropped stale input queued for more than 2s"), stale) << logs.text();
    EXPECT_EQ(sent[1], ControllerMsg(ControllerMsg::Audio{false}));
  }
}

TEST(CommandQueue, RefusesWhatIsNotForTheControlLane) {
  // The first four are tiny and refused for their kind. ListDir is a kind the lane takes, but this
  // path alone is longer than the 65,516 bytes a frame may have.
  const std::vector<ControllerMsg> refused{ControllerMsg::Clipboard{"x"}, ControllerMsg::FileOpen{1, "a", 1},
                                           ControllerMsg::FileData{1, {1}}, ControllerMsg::FileClose{1},
                                           ControllerMsg::ListDir{std::string(65600, 'p')}};
  for (const auto& m : refused) {
    Fixture f;
    auto r = queue_controller_msg(f.q, m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), proto::Problem::failed("controller message exceeds its lane budget"));
    EXPECT_EQ(f.q.size(), 0u);
    EXPECT_EQ(encode_for_control_lane(m).error(), r.error());
  }
  // The lane takes a frame of 65,516 bytes, prefix included, and not one byte more.
  auto list_dir = [](std::size_t frame) {
    // Measures the bytes around a 1,000-byte path. This works only if the overhead is the same for
    // a path near the limit, which the exact size check below confirms.
    const std::size_t overhead = proto::encode_controller_msg(ControllerMsg::ListDir{std::string(1000, 'p')}).size() - 1000;
    return ControllerMsg(ControllerMsg::ListDir{std::string(frame - overhead, 'p')});
  };
  ASSERT_EQ(encode_for_control_lane(list_dir(65516))->size(), 65516u);
  EXPECT_FALSE(encode_for_control_lane(list_dir(65517)).has_value());
}

// Takes frames until `total` arrived or the queue closed, checking that each producer's frames
// come in its order (a producer's number is the top byte of `after`).
boost::asio::awaitable<void> consume_in_order(CommandQueue* q, std::vector<std::uint32_t>* next_of,
                                              std::uint32_t* received, std::uint32_t total) {
  // Nothing closes the queue in a passing run, so next() would wait forever after the last frame;
  // the count is what ends the loop.
  while (*received < total) {
    auto t = co_await q->next();
    if (t.what != CommandQueue::Taken::What::Frame) co_return;
    auto m = proto::decode_controller_msg(proto::ByteView(t.frame).subspan(4));
    auto after = std::get<ControllerMsg::RequestKeyframe>(m->v).after;
    // For producer 2 and message 5, `after` is 2 << 24 | 5 = 33,554,437: the low 24 bits give 5,
    // compared with next_of[2], which then becomes 6. A lost, repeated or swapped frame breaks the
    // match.
    EXPECT_EQ(after & 0xFFFFFF, (*next_of)[after >> 24]++);
    ++*received;
  }
}

// Producers on several threads and the consumer waiting in next(): every message arrives once,
// each producer's in its order, and the consumer is never left asleep beside a queued frame.
TEST(CommandQueue, ProducersOnThreadsAndAWaitingConsumer) {
  constexpr std::uint32_t kProducers = 4, kEach = 20000;
  CommandQueue q;
  std::vector<std::thread> producers;
  for (std::uint32_t p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      // Each producer pushes once per size check, so the four of them can take the queue to 104
      // entries at most. `i` stays below 20,000 and fits the low 24 bits, clear of the producer
      // number.
      for (std::uint32_t i = 0; i < kEach; ++i) {
        while (q.size() > 100) std::this_thread::yield();  // below the count limit: no overflow
        if (!queue_controller_msg(q, ControllerMsg::RequestKeyframe{p << 24 | i}).has_value()) {
          ADD_FAILURE() << "producer " << p << " refused at " << i;
          q.close_lane_queue();  // ends the consumer's wait instead of leaving it asleep
          return;
        }
      }
    });
  std::vector<std::uint32_t> next_of(kProducers, 0);
  std::uint32_t received = 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, consume_in_order(&q, &next_of, &received, kProducers * kEach), boost::asio::detached);
  // `next_of` and `received` belong to this thread until consumer.join(), so they need no lock.
  // run() returns once the coroutine has finished.
  std::thread consumer([&] { io.run(); });
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_EQ(received, kProducers * kEach);
  EXPECT_EQ(q.byte_total(), 0u);
}

}  // namespace
}  // namespace tessary::link
