// The console's outgoing queue and its session loop, over an in-memory socket.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "link/console/pump.h"

namespace tessary::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each block makes its own queue, since an overflow signal, once raised, would spoil the checks of
// the next one. Waiting 0 ms on the signal only asks whether it is set.
TEST(ConsoleQueue, LimitsAndPermits) {
  {  // The 1025th tiny item overflows while nobody takes any.
    auto [tx, rx] = make_console_queue();
    auto& q = static_cast<ConsoleQueueTx&>(*tx);
    // One byte costs one permit, so these use 1024 permits and the item limit is reached long
    // before the byte budget.
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(q.push({ConsoleOut::Kind::Text, "x"}));
    EXPECT_FALSE(rx.queue().overflow.wait_for(0ms));
    EXPECT_FALSE(q.push({ConsoleOut::Kind::Text, "x"}));
    EXPECT_TRUE(rx.queue().overflow.wait_for(0ms));
    EXPECT_EQ(rx.free_bytes(), kConsoleQueueBytes - 1024) << "the refused item's permit came back";
  }
  {  // One item over the whole budget never fits; one of exactly the budget does.
    auto [tx, rx] = make_console_queue();
    auto& q = static_cast<ConsoleQueueTx&>(*tx);
    EXPECT_FALSE(q.push({ConsoleOut::Kind::Binary, std::string(kConsoleQueueBytes + 1, 'b')}));
    EXPECT_TRUE(rx.queue().overflow.wait_for(0ms));
    // The signal from the refused item doesn't shut the queue itself: an item that fits is still
    // taken afterwards.
    EXPECT_TRUE(q.push({ConsoleOut::Kind::Binary, std::string(kConsoleQueueBytes, 'b')}));
    EXPECT_EQ(rx.free_bytes(), 0u);
    // With no permits left even an empty item is refused, because it costs one permit like a
    // single byte.
    EXPECT_FALSE(q.push({ConsoleOut::Kind::Text, ""}));
  }
  {  // An empty item takes one permit; a media record gets its channel in front.
    auto [tx, rx] = make_console_queue();
    EXPECT_TRUE(static_cast<ConsoleQueueTx&>(*tx).push({ConsoleOut::Kind::Text, ""}));
    EXPECT_EQ(rx.free_bytes(), kConsoleQueueBytes - 1);
    std::vector<std::uint8_t> record(24, 0xab);
    // The channel's bytes are all different so that the order shows: 0x01020304 must arrive as 04
    // 03 02 01, lowest byte first. The prefix counts against the budget too, hence 4 + 24 = 28
    // permits.
    EXPECT_TRUE(ConsoleSink(tx, 0x01020304).console_send_media(record));
    (void)rx.queue().items.try_recv();
    // The empty text pushed first has just been taken off, so this is the media record.
    auto media = rx.queue().items.try_recv();
    ASSERT_TRUE(media);
    EXPECT_EQ(media->out.kind, ConsoleOut::Kind::Binary);
    EXPECT_EQ(media->out.bytes, std::string("\x04\x03\x02\x01", 4) + std::string(24, '\xab'));
    EXPECT_EQ(media->permits.count(), 28u);
  }
  {  // With the writer gone, items are refused without an overflow.
    auto pair = make_console_queue();
    auto tx = pair.tx;
    // Fetched before the receiving side is moved away, so that the signal can still be looked at
    // after it is gone.
    ConsoleQueue* q = &pair.rx.queue();  // the senders keep it alive
    { ConsoleQueueRx gone = std::move(pair.rx); }
    // Both ways of sending are tried, the queue's own and a channel's sink. A writer that has left
    // is not the same as a console that reads too slowly, so the signal must stay unset.
    EXPECT_FALSE(tx->send_msg(ConsoleMsg::HostOnline{1}));
    EXPECT_FALSE(ConsoleSink(tx, 1).console_send_event(SessionEvent::AwaitingApproval{}));
    EXPECT_FALSE(q->overflow.wait_for(0ms));
  }
}

// A WebSocket in memory: the test feeds reads, writes are recorded and may be held.
class FakeSocket final : public ConsoleSocket {
 public:
  // What the reads return; the message read last is held until the next read, as a socket does.
  struct Read {
    ConsoleRead::Kind kind;
    std::string bytes;
  };
  // Unbounded, so the test thread can feed reads without waiting for the session to take them.
  rt::Channel<Read> reads{rt::kUnbounded};
  // Off by default: pings then go out but bring no activity, which makes the console look silent.
  std::atomic<bool> answer_pings{false};
  // Atomic because the test thread changes it while the session runs elsewhere; so are the other
  // switches and the counters.
  std::atomic<bool> hold_writes{false};

  // Like a WebSocket read that misses a cancellation between two of its steps: it ends only
  // when the socket is closed.
  std::atomic<bool> reads_miss_cancellation{false};

  asio::awaitable<ConsoleRead> read() override {
    // Turns cancellation off for this coroutine only. From here the wait below ends only when a
    // message comes or `close` shuts the channel.
    if (reads_miss_cancellation) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto r = co_await reads.recv();
    // Each read counts as activity, and so does the end of the channel.
    touch();
    if (!r) co_return ConsoleRead{ConsoleRead::Kind::Closed, {}};
    // The result points into this member and not into a local, which would be gone when the
    // coroutine returns. The next read overwrites it.
    current_ = std::move(*r);
    co_return ConsoleRead{current_.kind, current_.bytes};
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the session loop's writer awaits each write in place and holds the item until it returns
  asio::awaitable<Status> write(const ConsoleOut& out) override {
    // Polls every millisecond, so a held write goes on soon after the test lets it go or the
    // session closes the socket. Without the check of `closed` a held write could keep the session
    // from ending.
    while (hold_writes && !closed) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // A write that was held until the close fails and isn't recorded, so `written` lists only what
    // really got out.
    if (closed) co_return fail(std::string("closed"));
    std::lock_guard lk(mu_);
    written_.push_back(out);
    co_return Status{};
  }
  asio::awaitable<Status> ping() override {
    pings++;
    if (answer_pings) touch();  // the pong
    co_return Status{};
  }
  void close() override {
    // The flag frees a held write, and closing the channel ends a waiting read, even one that
    // ignores cancellation. The session may call this several times.
    closed = true;
    reads.close();
  }
  Clock::time_point last_activity() const override {
    std::lock_guard lk(mu_);
    return last_;
  }

  std::vector<ConsoleOut> written() const {
    // Returns a copy made under the lock, so the test can go through it while the session is still
    // writing.
    std::lock_guard lk(mu_);
    return written_;
  }
  std::atomic<int> pings{0};
  std::atomic<bool> closed{false};

 private:
  void touch() {
    std::lock_guard lk(mu_);
    last_ = Clock::now();
  }
  mutable std::mutex mu_;
  std::vector<ConsoleOut> written_;
  Read current_{ConsoleRead::Kind::Closed, {}};
  // Until something is read or a ping is answered, the silence limit counts from the socket's
  // construction.
  Clock::time_point last_ = Clock::now();
};

struct Recorder final : public ConsoleInbound {
  std::vector<std::string> texts;
  std::vector<std::string> calls;
  // Runs inside `on_text`, so on the session's strand: the writer and the watches can't proceed
  // until it returns.
  std::function<void(std::string_view)> on_text_hook;
  void on_text(std::string_view t) override {
    // Copied, since the view is only good until the next read.
    texts.emplace_back(t);
    if (on_text_hook) on_text_hook(t);
  }
  void on_video_ack(std::uint32_t sid, std::uint32_t seq) override { calls.push_back(fmt::format("ack {} {}", sid, seq)); }
  void on_mic(std::uint32_t sid, std::span<const std::uint8_t> r) override { calls.push_back(fmt::format("mic {} {}", sid, r.size())); }
  void on_upload(std::uint32_t sid, std::uint32_t file, std::span<const std::uint8_t> c) override {
    calls.push_back(fmt::format("upload {} {} {}", sid, file, c.size()));
  }
};

TEST(ConsolePump, BinaryMessagesByLength) {
  struct Case {
    std::string bytes;
    std::string call;  // empty: ignored
  };
  // The lengths are given because the messages hold zero bytes, where a plain literal would end.
  // The first case reads as type 1, then 02 00 00 00 for sid 2 and 05 00 00 00 for seq 5. One byte
  // more or less makes an acknowledgement invalid, while mic and upload messages have only a
  // minimum length and may carry an empty payload.
  const Case cases[] = {
      {std::string("\x01\x02\0\0\0\x05\0\0\0", 9), "ack 2 5"},
      {std::string("\x01\x02\0\0\0\x05\0\0\0\0", 10), ""},
      {std::string("\x01\x02\0\0\0\x05\0\0", 8), ""},
      {std::string("\x02\x07\0\0\0", 5), "mic 7 0"},
      {std::string("\x02\x07\0\0\0abc", 8), "mic 7 3"},
      {std::string("\x02\x07\0\0", 4), ""},
      {std::string("\x03\x01\0\0\0\x09\0\0\0", 9), "upload 1 9 0"},
      {std::string("\x03\x01\0\0\0\x09\0\0\0xy", 11), "upload 1 9 2"},
      {std::string("\x03\x01\0\0\0\x09\0\0", 8), ""},
      {"", ""},
      {std::string("\0\0\0\0\0\0\0\0\0", 9), ""},
      {std::string("\x04\0\0\0\0\0\0\0\0", 9), ""},
      {std::string("\xff\0\0\0\0\0\0\0\0", 9), ""},
  };
  for (const auto& c : cases) {
    Recorder r;
    dispatch_console_binary({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}, r);
    // Comparing the whole list also catches a message that reaches two handlers.
    EXPECT_EQ(r.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.bytes.size();
  }
}

// Everything one session needs. The coroutine keeps references to the socket, the recorder and the
// queue's receiving side, so this object must stay until the future is ready.
struct Session {
  explicit Session(ConsoleTimers timers = {50ms, 300ms}) : pair(make_console_queue()), timers(timers) {}
  std::future<Status> start() {
    // The strand meets the loop's demand that its three activities don't run in parallel, and the
    // future brings the result back to the test thread.
    return asio::co_spawn(asio::make_strand(runtime.executor()), console_session(socket, inbound, pair.rx, timers),
                          asio::use_future);
  }
  rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
  FakeSocket socket;
  Recorder inbound;
  ConsoleQueuePair pair;
  ConsoleTimers timers;
};

template <class F>
bool eventually(F f) {
  // 1000 tries 5 ms apart allow about five seconds, and a condition that already holds returns at
  // once.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ConsolePump, PingsAtOnceThenOnTheTickAndACloseEndsWithoutSendingWhatIsQueued) {
  // With a tick of 10 s and a limit of 60 s, neither a second ping nor the silence limit should
  // come into play.
  Session s({10s, 60s});
  auto done = s.start();
  ASSERT_TRUE(eventually([&] { return s.socket.pings == 1; })) << "the first ping doesn't wait for the tick";
  s.socket.reads.try_send(FakeSocket::Read{ConsoleRead::Kind::Text, R"({"cmd":"ping"})"});
  s.socket.reads.try_send(FakeSocket::Read{ConsoleRead::Kind::Binary, std::string("\x01\x02\0\0\0\x05\0\0\0", 9)});
  ASSERT_TRUE(eventually([&] { return s.inbound.calls.size() == 1; }));
  // Set only after the first ping and both reads are through, so the next message is the first
  // write to be held.
  s.socket.hold_writes = true;
  ASSERT_TRUE(s.pair.tx->send_msg(ConsoleMsg::HostOnline{1}));
  ASSERT_TRUE(eventually([&] { return s.pair.rx.queue().items.size() == 0; })) << "the writer took it and is held";
  // This one stays in the queue, as the writer is busy with the held one. Together they cover both
  // places where unsent data can be when the console closes.
  ASSERT_TRUE(s.pair.tx->send_msg(ConsoleMsg::HostOnline{2}));
  s.socket.reads.try_send(FakeSocket::Read{ConsoleRead::Kind::Closed, {}});
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  // A close from the console is a normal end, not an error.
  EXPECT_TRUE(done.get());
  EXPECT_EQ(s.inbound.texts, std::vector<std::string>{R"({"cmd":"ping"})"});
  // The first message was given up when the socket closed and the second was never taken.
  EXPECT_TRUE(s.socket.written().empty());
  EXPECT_EQ(s.socket.pings, 1);
}

TEST(ConsolePump, AConsoleThatOnlyAnswersPingsStaysAndASilentOneGoes) {
  {
    Session s;  // pings every 50 ms, silence limit 300 ms
    s.socket.answer_pings = true;
    auto done = s.start();
    // Five times the silence limit: only the answered pings, each moving the last activity
    // forward, keep the session going.
    EXPECT_EQ(done.wait_for(1500ms), std::future_status::timeout);
    // 1500 ms at 50 ms a tick would give about 30 pings; asking for ten leaves room for a slow
    // machine.
    EXPECT_GE(s.socket.pings, 10);
    // The next read reports Closed, so this session ends with success, unlike the silent ones
    // below.
    s.socket.reads.close();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
  for (bool miss : {false, true}) {
    // The session ends even when its read misses the cancellation: it closes the socket.
    Session s;
    s.socket.reads_miss_cancellation = miss;
    auto start = Clock::now();
    auto done = s.start();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << miss;
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the console stopped responding");
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_TRUE(s.socket.closed);
  }
}

TEST(ConsolePump, OverflowWhileTheReaderIsBusyEndsTheSession) {
  Session s({10s, 60s});
  // Keeps the writer from emptying the queue, and the missed cancellation below makes the close
  // the only thing that can end a waiting read.
  s.socket.hold_writes = true;
  s.socket.reads_miss_cancellation = true;
  s.inbound.on_text_hook = [&](std::string_view) {
    // The queue takes 1024 items and the writer may hold one more, so 1100 overflow it in either
    // case. The refused sends are expected, hence the ignored results.
    for (int i = 0; i < 1100; ++i) (void)s.pair.tx->send_msg(ConsoleMsg::HostOnline{static_cast<std::uint32_t>(i)});
  };
  auto done = s.start();
  s.socket.reads.try_send(FakeSocket::Read{ConsoleRead::Kind::Text, "{}"});
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the console isn't receiving anymore");
  EXPECT_TRUE(s.socket.closed);
}

TEST(ConsolePump, PermitsComeBackAfterEachSendAndTheWriterEndsWithTheLastSender) {
  Session s({10s, 60s});
  // Replaced before the start, because the session keeps a reference to the receiving side. The
  // budget is now 1000 bytes, small enough for a permit that isn't returned to show.
  s.pair = make_console_queue(1000, 1024);
  auto done = s.start();
  // Long and short records in turn, each written as it was given.
  auto record = [](int i) { return std::vector<std::uint8_t>(i % 2 ? 24 : 596, static_cast<std::uint8_t>(i)); };
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(ConsoleSink(s.pair.tx, 1).console_send_media(record(i))) << i;
    // All 1000 permits must be back before the next send. If they weren't returned, the third
    // record would be refused, as 600 + 28 + 600 is over the budget.
    ASSERT_TRUE(eventually([&] { return s.pair.rx.free_bytes() == 1000; })) << i;
  }
  // The sinks above were temporaries, so this drops the last sender. The writer then finds the
  // queue closed and empty and ends the session with success.
  s.pair.tx.reset();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  auto written = s.socket.written();
  ASSERT_EQ(written.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    auto r = record(i);
    // Channel 1 comes first as four bytes, lowest first. The fill byte is the record's own number,
    // so a lost, repeated or reordered record would show.
    EXPECT_EQ(written[i].bytes, std::string("\x01\0\0\0", 4) + std::string(r.begin(), r.end())) << i;
  }
}

}  // namespace
}  // namespace tessary::link
