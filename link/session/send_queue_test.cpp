/*
 * Checks a session's send queue from the outside: frames go in through push_send_queue, and the
 * results and the order in which they leave a row are compared with fixed expectations. The cases
 * cover the size and entry limits, how latest values and replacing entries interact, how finishing
 * a row differs from closing it, and when frames are released. The last test runs four pushing
 * threads against one consuming coroutine. Where order matters, a frame's first byte tells who or
 * what it stands for.
 */
#include "link/session/send_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"

namespace tessary::link {
namespace {

QueuedFrame frame(std::size_t n, std::uint8_t tag = 0) { return std::make_shared<const std::vector<std::uint8_t>>(n, tag); }

std::string result(const std::expected<void, SendQueueError>& r) {
  return r ? "ok" : std::string(to_string(r.error()));
}

constexpr auto Append = PushKind::Append;
constexpr auto Replace = PushKind::Replace;
constexpr auto Latest = PushKind::Latest;

// What the consumer takes now, by tag.
std::vector<int> drain(QueueRow& row) {
  // try_next returns nothing for an empty row and for an ended one alike, so this never waits and
  // can't tell the two apart. A frame without bytes has no tag to read and shows as -1.
  std::vector<int> tags;
  while (auto f = row.try_next()) tags.push_back((**f).empty() ? -1 : (**f)[0]);
  return tags;
}

TEST(SendQueueLimits, FrameBudgets) {
  struct Case {
    std::uint8_t row;
    PushKind kind;
    std::size_t n;
    const char* expected;
  };
  // 65516 + 20 = 65536 just meets the control budget and one byte more fails; 2097132 + 20 =
  // 2097152 does the same for bulk.
  const Case cases[] = {
      {0, Append, 65516, "ok"},
      {0, Append, 65517, "message exceeds its lane's frame budget"},
      {1, Append, 2097132, "ok"},
      {1, Append, 2097133, "message exceeds its lane's frame budget"},
      {1, Latest, 65517, "message exceeds its lane's frame budget"},  // Latest: control budget, whatever row
      {0, Latest, 65516, "ok"},
  };
  for (const auto& c : cases) {
    SendQueue q;
    EXPECT_EQ(result(push_send_queue(q, {c.kind, 0, c.row, frame(c.n)})), c.expected) << c.n;
  }
}

TEST(SendQueueLimits, EntriesAndBytes) {
  SendQueue q;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(push_send_queue(q, {Append, 0, 0, frame(1)}));
  // The 32 waiting entries are the limit here, not their size: together they hold only 32 bytes.
  EXPECT_EQ(result(push_send_queue(q, {Append, 0, 0, frame(1)})), "the session's send queue is full");
  EXPECT_EQ(result(push_send_queue(q, {Latest, 1, 0, frame(1)})), "ok") << "Latest is never full";

  SendQueue b;
  EXPECT_EQ(result(push_send_queue(b, {Append, 0, 1, frame(2000000)})), "ok") << "an empty bulk row takes one big frame";
  ASSERT_TRUE(push_send_queue(b, {Append, 0, 1, frame(1145728)}));  // 3 MiB now
  EXPECT_EQ(b.row(1).queued_bytes(), 3145728u);
  // Accepting this would bring the row to 3145728 + 1572864 = 4718592 bytes. The frame is smaller
  // than the first one, so it is refused for what already waits, not for its own size.
  EXPECT_EQ(result(push_send_queue(b, {Append, 0, 1, frame(1572864)})), "the session's send queue is full");
}

TEST(SendQueueOrder, SlotsAndReplace) {
  struct Case {
    const char* what;
    std::vector<PushRequest> pushes;
    std::vector<int> sent;
  };
  // Tags: 1..3 display lists (Latest slot 0), 4 Hello (Replace slot 0), 5 cursor (Latest slot 1),
  // 6 and 7 ordinary entries.
  auto d = [](int tag) { return PushRequest{Latest, 0, 0, frame(8, tag)}; };
  auto hello = PushRequest{Replace, 0, 0, frame(8, 4)};
  auto cursor = PushRequest{Latest, 1, 0, frame(8, 5)};
  auto entry = [](int tag) { return PushRequest{Append, 0, 0, frame(8, tag)}; };
  // A Replace push discards the value waiting in its slot, hence only 4 in the second case. A
  // Latest value pushed while that entry is still queued stays behind it, hence 4, 2. A slot with
  // no such entry goes out ahead of the FIFO, hence 5, 6, 7.
  const Case cases[] = {
      {"three display lists while busy: the newest", {d(1), d(2), d(3)}, {3}},
      {"display list, then Hello: only the Hello", {d(1), hello}, {4}},
      {"Hello, then display list: Hello first", {hello, d(2)}, {4, 2}},
      {"cursor before waiting entries", {entry(6), entry(7), cursor}, {5, 6, 7}},
  };
  for (const auto& c : cases) {
    SendQueue q;
    // Each request is copied because the push consumes its frame and the case table is const.
    for (auto p : c.pushes) ASSERT_TRUE(push_send_queue(q, std::move(p))) << c.what;
    EXPECT_EQ(drain(q.row(0)), c.sent) << c.what;
  }
}

TEST(SendQueueEnd, LastProducerFinishesCloseStopsAtOnce) {
  auto q = std::make_shared<SendQueue>();
  {
    SendQueueProducer producer(q);
    // The copy shares the first handle's guard, so the rows finish only when both handles have
    // gone at the end of this block.
    auto another = producer;
    ASSERT_TRUE(push_send_queue(producer.queue(), {Append, 0, 0, frame(8, 1)}));
    ASSERT_TRUE(push_send_queue(producer.queue(), {Latest, 1, 0, frame(8, 2)}));
  }
  EXPECT_FALSE(q->row(0).ended()) << "finishing drains first";
  EXPECT_EQ(drain(q->row(0)), (std::vector<int>{2, 1}));
  EXPECT_EQ(q->row(0).next_blocking(), std::nullopt);
  EXPECT_EQ(q->row(1).next_blocking(), std::nullopt);
  EXPECT_EQ(result(push_send_queue(*q, {Append, 0, 0, frame(8)})), "ok") << "finishing still accepts";

  SendQueue c;
  ASSERT_TRUE(push_send_queue(c, {Append, 0, 0, frame(8, 1)}));
  ASSERT_TRUE(push_send_queue(c, {Latest, 0, 0, frame(8, 2)}));
  close_queue_row(c, 0);
  // Unlike after finishing, the entry and the slot value pushed above are dropped unsent.
  EXPECT_EQ(c.row(0).next_blocking(), std::nullopt);
  EXPECT_EQ(c.row(0).queued_bytes(), 0u);
  EXPECT_EQ(result(push_send_queue(c, {Append, 0, 0, frame(8)})), "the session's send queue is closed");
  EXPECT_EQ(result(push_send_queue(c, {Latest, 1, 0, frame(8)})), "the session's send queue is closed");
}

TEST(SendQueueEnd, FrameReleasedWhateverTheOutcome) {
  SendQueue q;
  auto big = frame(70000);
  // A weak pointer watches the frame without keeping it alive. The push below moves the only owner
  // into a temporary request, so the frame survives only if the queue holds on to it.
  std::weak_ptr<const std::vector<std::uint8_t>> seen = big;
  (void)push_send_queue(q, {Append, 0, 0, std::move(big)});
  EXPECT_TRUE(seen.expired());
  auto older = frame(8);
  seen = older;
  ASSERT_TRUE(push_send_queue(q, {Latest, 0, 0, std::move(older)}));
  ASSERT_TRUE(push_send_queue(q, {Latest, 0, 0, frame(8)}));
  EXPECT_TRUE(seen.expired()) << "a replaced latest value goes at once";
}

// Four producer threads, one consumer coroutine: every frame arrives once and in each
// producer's order, and the consumer never sleeps through a push.
TEST(SendQueueConcurrency, FourProducersOneConsumer) {
  constexpr int kProducers = 4;
  constexpr std::uint32_t kPerProducer = 20000;
  rt::Runtime runtime;
  auto q = std::make_shared<SendQueue>();
  std::vector<std::thread> producers;
  {
    SendQueueProducer handle(q);
    for (int p = 0; p < kProducers; ++p) {
      // Each thread owns a copy of the handle and the outer one goes with the block, so the row
      // finishes when the last thread is done. That is what ends the consumer's loop.
      producers.emplace_back([handle, p] {
        // The number advances only when a push is accepted; on a full row the thread yields and
        // offers the same number again.
        for (std::uint32_t i = 0; i < kPerProducer;) {
          auto f = std::make_shared<std::vector<std::uint8_t>>(1200, 0);
          (*f)[0] = static_cast<std::uint8_t>(p);
          std::memcpy(f->data() + 1, &i, 4);
          auto r = push_send_queue(handle.queue(), {Append, 0, 0, std::move(f)});
          if (r) {
            ++i;
          } else {
            ASSERT_EQ(r.error(), SendQueueError::Full);
            std::this_thread::yield();
          }
        }
      });
    }
  }
  // The consumer must run before the joins: producers retry for as long as the row is full, so
  // joining first would never return.
  auto got = rt::testing::run_on(runtime, [](std::shared_ptr<SendQueue> q) -> boost::asio::awaitable<std::array<std::uint32_t, kProducers>> {
    std::array<std::uint32_t, kProducers> next{};
    while (auto f = co_await q->row(0).next()) {
      int p = (**f)[0];
      std::uint32_t i;
      std::memcpy(&i, (**f).data() + 1, 4);
      // The producer index is tested first because it subscripts the array. Each producer counts
      // up from 0 without gaps, so one comparison catches a lost, a repeated and an early frame.
      if (p >= kProducers || i != next[p]) throw std::runtime_error("lost, duplicated or reordered");
      ++next[p];
    }
    co_return next;
  }(q));
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(got[p], kPerProducer);
}

}  // namespace
}  // namespace tessary::link
