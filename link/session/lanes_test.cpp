/*
 * Checks lane opening and header reading over an in-memory connection pair: a_ opens lanes and b_
 * accepts them. Each test runs its steps as one coroutine on the fixture's io_context, in the
 * test's own thread, and checks the result after the run. Both ends live in that coroutine, so a
 * lane has to be opened and written before the other side accepts it.
 */
#include "link/session/lanes.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "link/testing/memory_quic.h"
#include "tests/fixtures/wait.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Lanes : public ::testing::Test {
 protected:
  // A test that needs other limits calls start() again, which replaces the default pair.
  void SetUp() override { start({}); }
  void start(quic::MemoryOptions o) { std::tie(a_, b_) = quic::memory_pair(io_.get_executor(), o); }
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(io_, std::move(aw), asio::use_future);
    // An io_context that has run out of work stays stopped, so a second run() in the same test
    // would handle nothing without this.
    io_.restart();
    return tessary::testing::run_within(io_, f, 20s, "a step of the test");
  }

  asio::io_context io_;
  std::shared_ptr<quic::Connection> a_, b_;
};

TEST_F(Lanes, OpenedLaneArrivesWithItsHeaderThenItsBytes) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto got = run([&]() -> asio::awaitable<std::optional<std::pair<IncomingLane, std::string>>> {
    auto lane = co_await open_lane(*a_, 0x1122334455667788, LaneKind::Video);
    if (!lane) co_return std::nullopt;
    std::string body = "frame";
    co_await (*lane)->write({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    (void)(*lane)->finish();
    auto s = co_await b_->accept_uni();
    if (!s) co_return std::nullopt;
    auto in = co_await read_lane_header(std::move(*s));
    if (!in) co_return std::nullopt;
    // The buffer is larger than the five bytes sent, so read() comes back short only because the
    // opener finished the stream. The string is then cut to what arrived.
    std::string rest(16, '\0');
    auto n = co_await in->stream->read({reinterpret_cast<std::uint8_t*>(rest.data()), rest.size()});
    rest.resize(n ? *n : 0);
    co_return std::pair{std::move(*in), rest};
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.header.session_id, 0x1122334455667788u);
  // The header keeps the kind as a raw byte, and 1 is LaneKind::Video.
  EXPECT_EQ(got->first.header.kind, 1);
  EXPECT_EQ(got->second, "frame");
}

TEST_F(Lanes, BadOrSlowHeadersAreDroppedAndTheStreamStopped) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool finish;
    bool accepted;
  };
  auto header = [](std::uint8_t kind) {
    auto h = encode_lane_header(5, kind);
    return std::vector<std::uint8_t>(h.begin(), h.end());
  };
  // A whole header is 16 bytes, so dropping one leaves it incomplete whatever its content.
  auto short15 = header(0);
  short15.pop_back();
  auto magic = header(0);
  // Changes one byte of the leading magic and leaves the rest of the header valid.
  magic[3] = '8';
  const Case cases[] = {
      {"kind 7 is returned", header(7), false, true},
      {"kind 8 is refused", header(8), false, false},
      {"wrong magic", magic, false, false},
      {"15 bytes, then nothing", short15, false, false},
      {"15 bytes, then the end", short15, true, false},
  };
  for (const auto& c : cases) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto r = run([&]() -> asio::awaitable<std::pair<bool, std::optional<quic::QuicError>>> {
      auto s = co_await a_->open_uni();
      co_await (*s)->write(c.bytes);
      if (c.finish) (void)(*s)->finish();
      auto in = co_await b_->accept_uni();
      // The short limit is what ends the case where the sixteenth byte never comes and the stream
      // stays open.
      auto lane = co_await read_lane_header(std::move(*in), 200ms);
      if (lane) co_return std::pair{true, std::optional<quic::QuicError>{}};
      // The opener hears that its stream was stopped.
      auto w = co_await (*s)->wait_acked();
      co_return std::pair{false, w ? std::nullopt : std::optional(w.error())};
    }());
    EXPECT_EQ(r.first, c.accepted) << c.name;
    // The stop is asked for only where the opener left its stream open; after a finish() no
    // particular outcome is required.
    if (!c.accepted && !c.finish) {
      ASSERT_TRUE(r.second) << c.name;
      EXPECT_EQ(r.second->kind, quic::ErrorKind::stream_stopped) << c.name;
    }
  }
}

TEST_F(Lanes, OpeningWithoutStreamCreditTimesOut) {
  quic::MemoryOptions o;
  o.max_streams_uni = 1;
  start(o);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto r = run([&]() -> asio::awaitable<std::pair<bool, std::string>> {
    auto first = co_await open_lane(*a_, 1, LaneKind::Control, 200ms);
    // The first lane is still held in `first`, so the single stream credit stays in use and this
    // call waits out its 200 ms.
    auto second = co_await open_lane(*a_, 1, LaneKind::Bulk, 200ms);
    co_return std::pair{first.has_value(), second ? std::string("opened") : second.error().to_string()};
  }());
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, "timed out opening a session lane");
}

// The failure must come from the closed connection, so its text has to differ from the timeout's.
TEST_F(Lanes, OpeningOnAClosedConnectionFails) {
  a_->close(0, "gone");
  auto r = run(open_lane(*a_, 1, LaneKind::Control));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string(), "timed out opening a session lane");
}

}  // namespace
}  // namespace tessary::link
