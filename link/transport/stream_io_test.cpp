#include "link/transport/stream_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "link/testing/memory_quic.h"
#include "proto/frame.h"
#include "tests/fixtures/wait.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

proto::Bytes frame(std::string_view body) {
  // Sized once from a local copy of the length: after the byte store GCC may read the size again,
  // and growing or copying with that second reading looked to it like writes past the end.
  const std::size_t len = body.size();
  proto::Bytes out(4 + len);
  out[0] = static_cast<std::uint8_t>(len);
  if (len > 0) std::memcpy(out.data() + 4, body.data(), len);
  return out;
}

// What a reader sees, call after call, until the first call that gives no frame, then twice more.
struct Seen {
  std::vector<std::string> frames;
  std::vector<std::string> ends;  // "end", or the error's text
};

// One stream from the peer: `send` writes into it (and finishes, resets, closes...), then the
// receiving side reads frames with a limit of 16 bytes.
Seen read_all(std::function<asio::awaitable<void>(quic::SendStream&, quic::Connection& sender,
                                                  quic::Connection& receiver)>
                  send) {
  asio::io_context io;
  auto [a, b] = quic::memory_pair(io.get_executor());
  auto fut = asio::co_spawn(
      io,
      [](std::shared_ptr<quic::Connection> a, std::shared_ptr<quic::Connection> b,
         std::function<asio::awaitable<void>(quic::SendStream&, quic::Connection&, quic::Connection&)> send)
          -> asio::awaitable<Seen> {
        Seen seen;
        auto out = co_await a->open_uni();
        co_await send(**out, *a, *b);
        auto in = co_await b->accept_uni();
        if (!in) {
          seen.ends.push_back("no stream: " + in.error().to_string());
          co_return seen;
        }
        for (int calls = 0; calls < 20 && seen.ends.size() < 3; ++calls) {
          auto r = co_await read_frame(**in, 16);
          if (r && *r) {
            if (!seen.ends.empty()) seen.ends.push_back("a frame after the end");
            seen.frames.emplace_back((*r)->begin(), (*r)->end());
          } else {
            seen.ends.push_back(r ? "end" : r.error().to_string());
          }
        }
        co_return seen;
      }(a, b, std::move(send)),
      asio::use_future);
  return tessary::testing::run_within(io, fut, 20s, "the frames' reading");
}

TEST(ReadFrame, GivesFramesThenOnlyTheStreamsEndOrError) {
  using Send = std::function<asio::awaitable<void>(quic::SendStream&, quic::Connection&, quic::Connection&)>;
  struct Case {
    const char* name;
    Send send;
    std::vector<std::string> frames;
    std::string end;
    bool repeats;  // the stream's own end or error: every later call says the same
  };
  const Case cases[] = {
      {"finished after two frames",
       // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by a caller that owns the arguments
       [](quic::SendStream& s, quic::Connection&, quic::Connection&) -> asio::awaitable<void> {
         auto two = frame("one");
         auto second = frame("");
         two.insert(two.end(), second.begin(), second.end());
         co_await s.write(two);
         (void)s.finish();
       },
       {"one", ""},
       "end",
       true},
      {"reset by the peer",
       // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by a caller that owns the arguments
       [](quic::SendStream& s, quic::Connection&, quic::Connection&) -> asio::awaitable<void> {
         co_await s.write(frame("x"));
         s.reset(7);
         co_return;
       },
       {},
       "stream reset by the peer (code 7)",
       true},
      {"connection closed by the receiver",
       // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by a caller that owns the arguments
       [](quic::SendStream& s, quic::Connection&, quic::Connection& receiver) -> asio::awaitable<void> {
         co_await s.write(frame("before"));
         receiver.close(0, "done");
         co_return;
       },
       {},
       "",
       true},
      {"longer than the limit",
       // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by a caller that owns the arguments
       [](quic::SendStream& s, quic::Connection&, quic::Connection&) -> asio::awaitable<void> {
         co_await s.write(frame("seventeen bytes!!"));
         (void)s.finish();
       },
       {},
       proto::WireError::too_large(17).to_string(),
       false},
      {"ends inside a frame",
       // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by a caller that owns the arguments
       [](quic::SendStream& s, quic::Connection&, quic::Connection&) -> asio::awaitable<void> {
         auto f = frame("cut");
         f.pop_back();
         co_await s.write(f);
         (void)s.finish();
       },
       {},
       proto::WireError::unexpected_eof("early eof").to_string(),
       false},
  };
  for (const auto& c : cases) {
    Seen seen = read_all(c.send);
    if (std::string(c.name) == "connection closed by the receiver") {
      // Whether the frame written before the close still comes out is the QUIC layer's affair;
      // after it, only the close does, again and again, never an end or an invented frame.
      ASSERT_EQ(seen.ends.size(), 3u) << c.name;
      EXPECT_NE(seen.ends[0], "end") << c.name;
      EXPECT_EQ(seen.ends, std::vector<std::string>(3, seen.ends[0])) << c.name;
      continue;
    }
    EXPECT_EQ(seen.frames, c.frames) << c.name;
    ASSERT_FALSE(seen.ends.empty()) << c.name;
    EXPECT_EQ(seen.ends.front(), c.end) << c.name;
    if (c.repeats) { EXPECT_EQ(seen.ends, std::vector<std::string>(3, c.end)) << c.name; }
  }
}

}  // namespace
}  // namespace tessary::link
