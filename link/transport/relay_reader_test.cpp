/*
 * Feeds hand-built frames to host_server_messages through an in-memory stream and checks what
 * reaches the channel, how far the stream was read and whether the task ended. The reader runs on
 * the fixture's io_context, which turns only inside settle(), so a test sees it at a standstill:
 * finished, or waiting for input or for room. Whatever a test does to the channel after that takes
 * effect at the next settle().
 */
#include "link/transport/relay_reader.h"

#include <deque>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/rt/channel.h"
#include "proto/testing/memory_stream.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace proto;
using proto::testing::concat;
using proto::testing::frame_of;
using proto::testing::hex_bytes;
using proto::testing::MemoryStream;

// The reader owns its stream; the test keeps a view of it to feed it and to see how far it
// was read.
struct SharedStream {
  std::shared_ptr<MemoryStream> s;
  using executor_type = MemoryStream::executor_type;
  executor_type get_executor() const { return s->get_executor(); }
  // Together with get_executor this gives the wrapper the members Asio asks of an AsyncReadStream;
  // the token is forwarded so that the reader's own way of waiting decides the return type.
  template <class MB, class Token>
  auto async_read_some(const MB& b, Token&& t) {
    return s->async_read_some(b, std::forward<Token>(t));
  }
};

// The result already carries its length prefix, so it can be joined to other frames as it is,
// while raw bodies go through frame_of first.
Bytes host_online(std::uint32_t code) { return encode_server_msg(ServerMsg::HostOnline{code}); }

struct ReaderFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<MemoryStream> stream = std::make_shared<MemoryStream>(io.get_executor());
  std::shared_ptr<rt::Channel<ServerMsg>> channel = std::make_shared<rt::Channel<ServerMsg>>(kServerMsgChannelCapacity);
  bool ended = false;

  void start() {
    asio::co_spawn(io, host_server_messages(SharedStream{stream}, channel), [this](std::exception_ptr e) {
      // An exception leaving the reader fails the test; each ending it knows must come as a plain
      // return.
      EXPECT_FALSE(e);
      ended = true;
    });
    settle();
  }
  // Runs what is ready; a reader waiting for room in the channel keeps the context busy, so
  // this polls instead of running to completion.
  void settle() {
    // A context that ran out of work counts as stopped, and poll() would then return 0 without
    // running anything.
    io.restart();
    while (io.poll() > 0) {
    }
  }
  std::vector<ServerMsg> drain() {
    std::vector<ServerMsg> out;
    while (auto m = channel->try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

TEST_F(ReaderFixture, SkipsNewerMessagesAndKeepsOrder) {
  Bytes incoming = encode_server_msg(ServerMsg::Incoming{7, Peer{"c", IpAddr::v4(127, 0, 0, 1)},
                                                         SocketAddr{IpAddr::v4(127, 0, 0, 1), 5}, {1}});
  // The reader passes over the first body and goes on, so two messages come out of three frames.
  stream->feed(concat({frame_of(hex_bytes("82 09 80")), incoming, host_online(123456)}));
  stream->finish();
  start();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(channel->is_closed());
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<ServerMsg::Incoming>(got[0].v).session_id, 7u);
  EXPECT_EQ(std::get<ServerMsg::HostOnline>(got[1].v).code, 123456u);
}

TEST_F(ReaderFixture, StopsOnAnOversizedFrameWithoutReadingIt) {
  Bytes first = host_online(111111);
  // The prefix announces 65537 bytes (low byte first) and only 100 follow. The stream is not
  // finished, so a reader that went for the body would still be waiting and `ended` would stay
  // false.
  stream->feed(concat({first, hex_bytes("01 00 01 00"), Bytes(100, 0xF6)}));
  start();
  EXPECT_TRUE(ended);
  EXPECT_EQ(stream->consumed(), first.size() + 4);
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_TRUE(channel->is_closed());
}

TEST_F(ReaderFixture, StopsOnUndecodableBodiesAndBrokenStreams) {
  // The second body can't be decoded and isn't taken for a newer message, so the third frame is
  // never delivered.
  stream->feed(concat({host_online(111111), frame_of(hex_bytes("82 04 80")), host_online(222222)}));
  start();
  EXPECT_TRUE(ended);
  EXPECT_EQ(drain().size(), 1u);

  auto broken = std::make_shared<MemoryStream>(io.get_executor());
  auto ch2 = std::make_shared<rt::Channel<ServerMsg>>(kServerMsgChannelCapacity);
  // Ten bytes are announced and one arrives before the end, which cuts the frame inside its body.
  broken->feed(hex_bytes("0A 00 00 00 82"));
  broken->finish();
  bool done = false;
  asio::co_spawn(io, host_server_messages(SharedStream{broken}, ch2), [&](std::exception_ptr) { done = true; });
  settle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(ch2->is_closed());
  EXPECT_FALSE(ch2->try_recv());
}

TEST_F(ReaderFixture, WaitsForRoomBeforeReadingFurther) {
  Bytes all;
  // The count of consumed bytes below relies on all 20 codes encoding to the same size.
  for (std::uint32_t i = 0; i < 20; ++i) all = concat({all, host_online(100000 + i)});
  std::size_t frame = host_online(100000).size();
  stream->feed(all);
  start();
  EXPECT_FALSE(ended);
  EXPECT_EQ(channel->size(), 16u);
  // The 17th message waits in the reader; nothing after it is read.
  EXPECT_EQ(stream->consumed(), 17 * frame);
  // One free slot lets the 17th message in; the reader then takes the 18th and waits again, so the
  // channel is back at 16.
  auto first = channel->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ServerMsg::HostOnline>(first->v).code, 100000u);
  settle();
  EXPECT_EQ(channel->size(), 16u);
  EXPECT_EQ(stream->consumed(), 18 * frame);

  // The main loop gives up the connection: the reader stops at its next send.
  channel->close();
  // The send that was waiting with the 18th message now answers false, which ends the loop with
  // two frames unread.
  settle();
  EXPECT_TRUE(ended);
}

TEST_F(ReaderFixture, CleanEndBetweenFramesClosesTheChannelAfterTheQueuedMessages) {
  stream->feed(concat({host_online(111111), host_online(222222)}));
  stream->finish();
  start();
  EXPECT_TRUE(ended);
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<ServerMsg::HostOnline>(got[1].v).code, 222222u);
}

}  // namespace
}  // namespace tessary::link
