/*
 * Runs read_frame over an in-memory stream and checks each outcome: a body, a clean end, a cut
 * frame, an oversized length and a stream error. The tests feed the fixture's stream first, then
 * call read, which drives the coroutine to its end on the fixture's io_context and leaves the body
 * in buf.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proto/frame_io.h"
#include "proto/relay.h"
#include "proto/testing/memory_stream.h"

namespace tessary::proto {
namespace {

namespace asio = boost::asio;
using testing::frame_of;
using testing::hex_bytes;
using testing::MemoryStream;

struct FrameFixture : ::testing::Test {
  asio::io_context io;
  MemoryStream stream{io.get_executor()};
  Bytes buf;

  std::expected<bool, WireError> read(std::uint32_t max) {
    std::optional<std::expected<bool, WireError>> out;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await read_frame(stream, buf, max); }, asio::detached);
    // A run that ends for lack of work leaves the context stopped, so a second read in one test
    // would return at once without this.
    io.restart();
    io.run();
    EXPECT_TRUE(out) << "the read didn't finish";
    // If the coroutine never finished, the caller gets an Io error with an empty code instead of
    // an access to an empty optional.
    return out.value_or(std::unexpected(WireError::io({})));
  }
};

TEST_F(FrameFixture, CleanEndBeforeAFrame) {
  stream.finish();
  auto r = read(kRelayFrameMax);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// The first case has two of the four prefix bytes; the second announces 10 body bytes and delivers
// 5.
TEST_F(FrameFixture, EndInsideThePrefixOrTheBody) {
  struct Case {
    Bytes fed;
    std::string text;
  } cases[] = {
      {hex_bytes("0a 00"), "io: unexpected end of file"},
      {hex_bytes("0a 00 00 00 01 02 03 04 05"), "io: early eof"},
  };
  for (auto& c : cases) {
    MemoryStream s(io.get_executor());
    s.feed(c.fed);
    s.finish();
    // The fixture's read works on the member stream, so each case's stream is swapped into it.
    std::swap(stream, s);
    auto r = read(kRelayFrameMax);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_unexpected_eof());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST_F(FrameFixture, LimitIsInclusiveAndTooLargeStopsBeforeTheBody) {
  Bytes body(16384, 0xF6);
  stream.feed(frame_of(body));
  auto ok = read(kHandshakeFrameMax);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(buf.size(), 16384u);

  MemoryStream big(io.get_executor());
  big.feed(frame_of(Bytes(16385, 0xF6)));
  std::swap(stream, big);
  auto r = read(kHandshakeFrameMax);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WireError::Kind::Frame);
  EXPECT_EQ(r.error().to_string(), "message too large: 16385 bytes");
  EXPECT_EQ(r.error().debug(), "Frame(TooLarge(16385))");
  // Only the four prefix bytes were taken: the length is checked before any of the body is read.
  EXPECT_EQ(stream.consumed(), 4u);
}

TEST_F(FrameFixture, ReadsFramesFedInPiecesAndReusesTheBuffer) {
  // The frames take 12 and 4 bytes. Fed three at a time, the first prefix already spans two
  // pieces, so the reader has to join them.
  Bytes both = testing::concat({frame_of(hex_bytes("82 04 81 1a 00 01 e2 40")), frame_of({})});
  for (std::size_t i = 0; i < both.size(); i += 3)
    stream.feed(Bytes(both.begin() + i, both.begin() + std::min(both.size(), i + 3)));
  stream.finish();
  ASSERT_TRUE(*read(kRelayFrameMax));
  auto m = decode_server_msg(buf);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<ServerMsg::HostOnline>(m->v).code, 123456u);
  // A zero-length frame is read as an empty body, which then fails to decode.
  ASSERT_TRUE(*read(kRelayFrameMax));
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(decode_server_msg(buf).error().kind, DecodeErrorKind::EndOfInput);
  EXPECT_FALSE(*read(kRelayFrameMax));
}

TEST_F(FrameFixture, StreamErrorsAreIo) {
  // Half a prefix followed by an error other than eof must keep the stream's own code and not turn
  // into an unexpected end.
  stream.feed(hex_bytes("05 00"));
  stream.fail(asio::error::connection_reset);
  auto r = read(kRelayFrameMax);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WireError::Kind::Io);
  EXPECT_FALSE(r.error().is_unexpected_eof());
  EXPECT_EQ(r.error().ec, asio::error::connection_reset);
}

TEST(FrameErrors, Texts) {
  FrameError d{DecodeError{DecodeErrorKind::MissingValue, 0, 0, 0, "T::f", {}}};
  EXPECT_EQ(d.to_string(), "encoding error: missing value: T::f");
  EXPECT_EQ(d.debug(), "Decode(missing value: T::f)");
}

}  // namespace
}  // namespace tessary::proto
