/*
 * Drives ControllerMsgReader with bodies and errors taken from in-memory queues and compares the
 * outcome of four next() calls with a list of strings. One queue delivers a message and then ends,
 * one carries a message of another lane, and one fails. All calls run in a single coroutine, so
 * the results land in call order.
 */
#include "link/session/lane_reader.h"

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proto/testing/memory_stream.h"

// The lane reader of controller messages over a scripted lane source.

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace proto;
using testing::hex_bytes;

// Hands out its items front to back without waiting. The queue isn't checked for being empty, so a
// test must script an item for each pull the reader makes.
struct ScriptedLane {
  std::deque<Result<std::optional<Bytes>>> items;
  asio::awaitable<Result<std::optional<Bytes>>> next() {
    auto v = std::move(items.front());
    items.pop_front();
    co_return v;
  }
};

TEST(ControllerLaneReader, SkipsNewerMessagesChecksTheLaneAndEnds) {
  asio::io_context io;
  ScriptedLane lane;
  auto body = [](const ControllerMsg& m) {
    Bytes f = encode_controller_msg(m);
    // The reader takes bodies, so the four bytes in front of the encoded frame's body are cut off.
    return Bytes(f.begin() + 4, f.end());
  };
  // The first next() takes this item and the Audio one: a body that yields no message makes the
  // reader pull again.
  lane.items.push_back(std::optional<Bytes>{hex_bytes("82 11 80")});
  lane.items.push_back(std::optional<Bytes>{body(ControllerMsg::Audio{true})});
  lane.items.push_back(std::optional<Bytes>{std::nullopt});
  ScriptedLane wrong;
  wrong.items.push_back(std::optional<Bytes>{body(ControllerMsg::Clipboard{"x"})});
  ScriptedLane failing;
  failing.items.push_back(std::unexpected(Error("lane reset")));

  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
      [&]() -> asio::awaitable<void> {
        ControllerMsgReader control(lane, LaneKind::Control);
        auto a = co_await control.next();
        seen.push_back(a && *a ? debug_string(**a) : "?");
        auto end = co_await control.next();
        seen.push_back(end && !*end ? "end" : "?");
        ControllerMsgReader w(wrong, LaneKind::Control);
        auto e = co_await w.next();
        seen.push_back(e ? "?" : e.error().to_string());
        ControllerMsgReader f(failing, LaneKind::Bulk);
        auto g = co_await f.next();
        seen.push_back(g ? "?" : g.error().to_string());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"Audio { enabled: true }", "end", "a message on the wrong lane", "lane reset"}));
}

}  // namespace
}  // namespace tessary::link
