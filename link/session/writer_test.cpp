/*
 * Exercises both directions of the session's frame traffic over in-memory parts. The first test
 * writes frames to a stream whose peer accepts it but doesn't read, and compares the outcome with
 * the expected text. The second seals hand-written message bodies, feeds them straight into a lane
 * merger and collects what receive_host_frame yields until the lane ends or fails.
 */
#include "link/session/writer.h"

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "link/testing/memory_quic.h"
#include "link/secure/crypto.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Turns spaced hex pairs into bytes. The inner increment skips a pair's second digit and the
// loop's own moves on, so "82 12" reads at 0, skips the space at 2 and reads at 3. A lone last
// digit is ignored.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); ++i) {
    if (h[i] == ' ') continue;
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return out;
}

TEST(SessionWriter, WritesStallsAndFails) {
  rt::Runtime runtime;
  quic::MemoryOptions o;
  // Nobody reads in this test, so a 900-byte frame fits and a 5000-byte one can never be taken
  // whole.
  o.stream_window = 1000;
  auto [peer, local] = quic::memory_pair(runtime.executor(), o);
  struct Case {
    const char* what;
    std::size_t bytes;
    bool peer_stops;
    std::string result;
  };
  const Case cases[] = {
      {"fits the window", 900, false, "ok"},
      {"the peer never reads: part of the frame taken, then the stall", 5000, false, "session writer stalled"},
      {"the peer stopped the lane", 10, true, "stopped"},
  };
  for (const auto& c : cases) {
    auto got = rt::testing::run_on(runtime, [](std::shared_ptr<quic::Connection> local, std::shared_ptr<quic::Connection> peer,
                                               Case c) -> asio::awaitable<std::string> {
      auto s = co_await local->open_uni();
      std::uint8_t none = 0;
      // In QUIC a peer learns of a stream only from a frame sent on it, so this empty write comes
      // before the accept and uses none of the window.
      co_await (*s)->write({&none, 0});
      auto r = co_await peer->accept_uni();
      if (c.peer_stops) {
        (*r)->stop(9);
        Bytes first(1, 0);
        // At most 100 bytes go out here, well inside the 1000-byte window, so these writes can't
        // stall for lack of room.
        for (int i = 0; i < 100; ++i) {  // until the stop has reached the writer
          if (!co_await (*s)->write(first)) break;
        }
      }
      auto frame = std::make_shared<const Bytes>(c.bytes, 0x11);
      // The short limit replaces the 10-second default, so the stalling case ends quickly.
      auto w = co_await write_session(**s, frame, 50ms);
      co_return w ? std::string("ok") : w.error().to_string();
    }(local, peer, c));
    EXPECT_NE(got.find(c.result), std::string::npos) << c.what << ": " << got;
  }
}

TEST(ReceiveHostFrame, SkipsNewerMessagesAndChecksTheLane) {
  rt::Runtime runtime;
  auto tasks = std::make_shared<rt::TaskSet>(runtime.executor());
  Secret32 key;
  crypto::random_bytes(key.span());
  struct Case {
    const char* what;
    proto::LaneKind lane;
    std::vector<const char*> bodies;
    std::vector<std::string> expected;  // debug forms, then how the lane ended
  };
  const Case cases[] = {
      {"unknown indices 18, 0 and 3 are skipped", proto::LaneKind::Control,
       {"82 12 80", "82 00 80", "82 03 81 00", "82 09 81 00"}, {"Bye", "end"}},
      {"clipboard on the bulk lane", proto::LaneKind::Bulk, {"82 08 81 61 63"}, {"Clipboard", "end"}},
      {"clipboard on the control lane", proto::LaneKind::Control, {"82 08 81 61 63", "82 09 81 00"},
       {"a message on the wrong lane"}},
      {"a malformed body", proto::LaneKind::Control, {"82 09 80"}, {"missing value: HostMsg::Bye::_0"}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = rt::channel<LaneArrival>(1);
    // With the sender gone no lane can arrive through the channel; the frames are handed to the
    // merger as events instead.
    tx.reset();
    LaneMerger m(c.lane, false, FrameOpener(key, ReplayMode::Strict), std::move(rx), tasks);
    std::uint64_t counter = 0;
    for (auto* b : c.bodies) {
      // Every frame is sealed under the next counter, from 0 in each case, because the opener
      // checks for replays strictly.
      FrameSealer s(key, counter++);
      ASSERT_TRUE(merge_event(m, MergeEvent{MergeEvent::Frame{*host_seal_frame(s, hex(b)), 0, true}}));
    }
    // Tells the merger that no further path will come, which lets the lane end once the queued
    // frames are read.
    ASSERT_TRUE(merge_event(m, MergeEvent{MergeEvent::ArrivalsClosed{}}));
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called at once with arguments that outlive the blocking run
    auto got = rt::testing::run_on(runtime, [](LaneMerger& m) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (;;) {
        auto r = co_await receive_host_frame(m);
        // An error ends the collection, so in the wrong-lane case the second body is never
        // received.
        if (!r) {
          out.push_back(r.error().to_string());
          co_return out;
        }
        if (!*r) {
          out.push_back("end");
          co_return out;
        }
        auto d = proto::debug_string(**r);
        // Keeps only the message's name, as in "Clipboard"; a form without any of these characters
        // is kept whole.
        out.push_back(d.substr(0, d.find_first_of(" ({")));
      }
    }(m));
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.expected[i]), std::string::npos) << c.what << ": " << got[i];
  }
  rt::testing::run_on(runtime, tasks->wait());
}

}  // namespace
}  // namespace tessary::link
