// The host's handshake on real lanes of the in-memory QUIC pair: time limits, lanes that end
// early, oversized frames, and the controller's confirmation.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "base/rt/runtime.h"

#include "link/testing/memory_quic.h"
#include "link/secure/handshake.h"
#include "link/secure/test_controller.h"
#include "tests/fixtures/wait.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Controller;
using testing::FakeGate;

// Maps the handshake's two lane calls straight onto one-way streams of the in-memory pair. No lane
// header is written, so the first bytes on either stream already belong to a handshake frame and
// controller() can read them without skipping anything. conn must be set before the handshake
// starts.
struct HostLanes : HandshakeLanes {
  std::shared_ptr<quic::Connection> conn;
  asio::awaitable<Result<std::unique_ptr<quic::SendStream>>> open_control_lane() override {
    auto s = co_await conn->open_uni();
    if (!s) co_return fail(s.error().to_error());
    co_return std::move(*s);
  }
  // Waits without a limit of its own. The handshake's peer_lane timer has to end the wait when the
  // controller opens nothing, which the NeverOpens case checks.
  asio::awaitable<Result<std::unique_ptr<quic::RecvStream>>> next_control_lane() override {
    auto s = co_await conn->accept_uni();
    if (!s) co_return fail("the session ended");
    co_return std::move(*s);
  }
};

// What the controller does on its side of the lanes.
enum class Peer { Complete, NeverOpens, OpensSilently, OpensAndEnds, OversizedFrame };

// Holds both ends of one connection and the host's gate for one handshake. With the first
// constructor everything runs on io, so a single thread drives both sides inside run_for.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<quic::Connection> controller_conn, host_conn;
  FakeGate gate;
  // Half of the 400 ms for which controller() keeps its side open. The host's limit therefore runs
  // out while the connection still stands, and the error is the timeout rather than a closed
  // session.
  HandshakeTimers timers{200ms, 200ms, 200ms};

  explicit Fixture(quic::MemoryOptions mo = {}) {
    std::tie(controller_conn, host_conn) = quic::memory_pair(io.get_executor(), mo);
  }
  // Both sides on a runtime's threads instead of the fixture's io_context.
  explicit Fixture(const asio::any_io_executor& ex) { std::tie(controller_conn, host_conn) = quic::memory_pair(ex); }

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
  asio::awaitable<std::string> controller(Controller& c, Peer peer, proto::Bytes* confirm_seen) {
    // Plays the controller up to the point that peer names. It returns an empty string when the
    // script went as planned and otherwise the step that failed, so tests compare the result with
    // "".
    auto host_lane = co_await controller_conn->accept_uni();
    if (!host_lane) co_return "no host lane";
    auto r1 = co_await read_handshake_msg(**host_lane, 1s);
    if (!r1) co_return r1.error().to_string();
    // read_handshake_msg returns the body without its 4-byte length prefix, while on_reply takes a
    // whole frame. The four zeros only restore the offset; they are not a real length.
    proto::Bytes frame = proto::Bytes{0, 0, 0, 0};
    frame.insert(frame.end(), r1->begin(), r1->end());
    auto read = c.on_reply(frame);
    if (!read.finish) co_return "no finish: " + read.error;
    // The 400 ms count from here, not from the later wait, so in the Complete case the rest of the
    // exchange is part of them.
    asio::steady_timer hold(co_await asio::this_coro::executor, 400ms);
    if (peer == Peer::NeverOpens) {
      co_await hold.async_wait(asio::use_awaitable);
      co_return "";
    }
    auto mine = co_await controller_conn->open_uni();
    if (!mine) co_return "can't open";
    // The host gets a lane but no byte of a frame, so its read must run into the time limit.
    if (peer == Peer::OpensSilently) {
      (void)co_await (*mine)->write(proto::Bytes{});
      co_await hold.async_wait(asio::use_awaitable);
      co_return "";
    }
    // Ending the lane before any frame makes the host's read fail at the end of the stream, which
    // has to be reported differently from a timeout.
    if (peer == Peer::OpensAndEnds) {
      (void)(*mine)->finish();
      co_await hold.async_wait(asio::use_awaitable);
      co_return "";
    }
    if (peer == Peer::OversizedFrame) {
      // The prefix is little-endian: 0x01 + 0x40 * 256 = 16385, one byte over the frame limit.
      proto::Bytes big(4 + 16385, 0);
      big[0] = 0x01;
      big[1] = 0x40;  // 16385
      (void)co_await (*mine)->write(big);
      co_await hold.async_wait(asio::use_awaitable);
      co_return "";
    }
    if (auto st = co_await write_handshake_frame(**mine, *read.finish, 1s); !st) co_return st.error().to_string();
    auto r2 = co_await read_handshake_msg(**host_lane, 1s);
    if (!r2) co_return r2.error().to_string();
    // Drops the first reply and keeps the four placeholder bytes, ready for the second one.
    frame.resize(4);
    frame.insert(frame.end(), r2->begin(), r2->end());
    auto last = c.on_reply(frame);
    // confirm_seen is filled only once a verdict was read, and before the confirmation is written.
    // An empty value therefore tells a test that the controller has no verdict yet.
    if (!last.verdict) co_return "no verdict: " + last.error;
    *confirm_seen = c.confirmation();
    if (auto st = co_await write_handshake_frame(**mine, *confirm_seen, 1s,
                                                 "the handshake confirmation writer timed out");
        !st)
      co_return st.error().to_string();
    co_await hold.async_wait(asio::use_awaitable);  // keeps the lane open while the host reads
    co_return "";
  }

  // Runs both sides; returns the host's result and what the controller reported.
  std::pair<Result<HostHandshakeResult>, std::string> run(Peer peer, proto::Bytes* confirm = nullptr,
                                                          std::uint64_t pattern = TrustState::First) {
    Controller::Options o;
    o.pattern = TrustState{pattern};
    o.pairing_code = gate.code;
    Controller c(o);
    proto::Bytes init = c.init();
    proto::Bytes confirm_seen;
    // Each optional stays empty until its side ends. Whichever side ends second finds both set and
    // stops the loop, so a run doesn't wait for its full limit.
    std::optional<Result<HostHandshakeResult>> host;
    std::optional<std::string> ctl;
    HostLanes lanes;
    lanes.conn = host_conn;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
    auto host_side = [&]() -> asio::awaitable<void> {
      host.emplace(co_await host_handshake(lanes, gate, 42, init, 654321, timers));
      if (host && ctl) io.stop();
    };
    // An exception rethrown from the completion handler leaves run_for and fails the test instead
    // of getting lost.
    asio::co_spawn(io, host_side(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    asio::co_spawn(io, controller(c, peer, &confirm_seen), [&](std::exception_ptr e, std::string s) {
      if (e) std::rethrow_exception(e);
      ctl = std::move(s);
      if (host && ctl) io.stop();
    });
    // Bounds a handshake that hangs. A normal run ends through stop(), which leaves io stopped: it
    // needs a restart() before it can run anything more.
    io.run_for(5s);
    if (confirm) *confirm = confirm_seen;
    if (!host) return {fail("host didn't end"), ctl.value_or("")};
    return {std::move(*host), ctl.value_or("still running")};
  }
};

TEST(HostHandshakeOnLanes, CompletesAndTheConfirmationFollows) {
  Fixture f;
  proto::Bytes confirm;
  auto [host, ctl] = f.run(Peer::Complete, &confirm);
  ASSERT_TRUE(host) << host.error().to_string();
  EXPECT_EQ(ctl, "");
  ASSERT_TRUE(host->peer_control);
  EXPECT_EQ(host->outcome.admission, Admission::Open);

  // The first frame on the controller's lane after the handshake is the confirmation.
  std::optional<Result<proto::Bytes>> read;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
  auto reader = [&]() -> asio::awaitable<void> {
    // host_handshake hands over the controller's lane without consuming the confirmation, so the
    // frame is still there to be read.
    read.emplace(co_await read_handshake_msg(*host->peer_control, 1s));
    f.io.stop();
  };
  asio::co_spawn(f.io, reader(), asio::detached);
  // Without the restart, run_for would return at once because run() stopped the context. The
  // reader spawned above is merely queued until then.
  f.io.restart();
  f.io.run_for(2s);
  ASSERT_TRUE(read && *read);
  // The confirmation frame has 29 bytes, and the reader takes off the 4-byte length prefix.
  EXPECT_EQ((*read)->size(), 25u);
  FrameOpener opener(host->outcome.keys.control.recv, host->outcome.keys.control.mode);
  proto::Bytes unit = **read;
  // Opens the frame in place: 25 sealed bytes shrink to the single byte 0xa0, an empty CBOR map.
  // The opener is new, so this must be the first frame sealed with that key.
  ASSERT_TRUE(open_session_frame(opener, unit));
  EXPECT_EQ(unit, proto::Bytes{0xa0});
}

TEST(HostHandshakeOnLanes, TimeLimitsAndEarlyEnds) {
  struct Case {
    Peer peer;
    std::string error;
  };
  const Case cases[] = {
      {Peer::NeverOpens, "the peer didn't open its lane"},
      {Peer::OpensSilently, "the end-to-end handshake timed out"},
      {Peer::OpensAndEnds, "the session closed during the end-to-end handshake"},
      {Peer::OversizedFrame, "message too large: 16385 bytes"},
  };
  for (const auto& t : cases) {
    // The Known pattern is left out because it finishes without a lane from the controller, so
    // none of these cases could occur.
    for (std::uint64_t pattern : {TrustState::First, TrustState::Pairing}) {
      SCOPED_TRACE(t.error + " " + TrustState{pattern}.text());
      Fixture f;
      auto [host, ctl] = f.run(t.peer, nullptr, pattern);
      ASSERT_FALSE(host);
      EXPECT_EQ(host.error().to_string(), t.error);
      EXPECT_EQ(ctl, "");  // the controller had its first reply
      // A pairing attempt abandoned with the handshake counts as failed.
      EXPECT_EQ(f.gate.failures, pattern == TrustState::Pairing ? 1u : 0u);
      EXPECT_EQ(f.gate.in_flight, 0u);
    }
  }
}

// A pairing is written to a file: the save runs on the blocking pool, so the runtime's only
// worker goes on serving other sessions meanwhile, and the verdict waits for the save.
TEST(HostHandshakeOnLanes, APairingIsSavedOffTheRuntimeThreadsBeforeTheVerdict) {
  // With a second worker the test would prove nothing: a save that blocked one thread would leave
  // the other free to run the probe below.
  rt::Runtime runtime({.workers = 1});
  Fixture f(runtime.executor());
  // saving reports that the save has begun, and go_on keeps it blocked until the test has made its
  // checks. A second save would throw at set_value, as a promise can be set once.
  std::promise<void> saving, go_on;
  std::shared_future<void> released = go_on.get_future().share();
  f.gate.on_save = [&] {
    saving.set_value();
    released.wait();
  };
  Controller::Options o;
  o.pattern = TrustState{TrustState::Pairing};
  o.pairing_code = f.gate.code;
  Controller c(o);
  proto::Bytes init = c.init(), confirm;
  HostLanes lanes;
  lanes.conn = f.host_conn;
  std::promise<Result<HostHandshakeResult>> host_done;
  auto host = host_done.get_future();
  asio::co_spawn(
      runtime.executor(),
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
      [&]() -> asio::awaitable<void> {
        host_done.set_value(co_await host_handshake(lanes, f.gate, 42, init, 654321, f.timers));
      },
      asio::detached);
  auto ctl = asio::co_spawn(runtime.executor(), f.controller(c, Peer::Complete, &confirm), asio::use_future);

  tessary::testing::get_within(saving.get_future(), 20s, "the pairing's save");
  // An empty task posted to the runtime can finish only if its one worker isn't stuck in the save.
  EXPECT_EQ(asio::post(runtime.executor(), asio::use_future).wait_for(5s), std::future_status::ready)
      << "the save holds the runtime's worker";
  EXPECT_TRUE(confirm.empty()) << "the controller had the verdict before the pairing was saved";
  // Must come before the waits below, since the host's verdict depends on the save returning.
  go_on.set_value();

  auto result = tessary::testing::get_within(host, 20s, "the host's verdict");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->outcome.admission, Admission::Paired);
  EXPECT_EQ(tessary::testing::get_within(ctl, 20s, "the controller's side"), "");
  EXPECT_FALSE(confirm.empty());
  EXPECT_EQ(f.gate.saves, 1);
  EXPECT_TRUE(f.gate.paired.contains(c.public_key()));
}

TEST(HostHandshakeOnLanes, ConfirmationWriterTimesOut) {
  quic::MemoryOptions mo;
  mo.stream_window = 8;  // nobody reads: the 29-byte confirmation can't be written whole
  Fixture f(mo);
  std::optional<Status> st;
  asio::co_spawn(
      f.io,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
      [&]() -> asio::awaitable<Status> {
        auto lane = co_await f.controller_conn->open_uni();
        // At most 8 of the 29 bytes fit the window, so the write stays pending until the 100 ms
        // run out and fails with the text passed here.
        co_return co_await write_handshake_frame(**lane, proto::Bytes(29, 1), 100ms,
                                                 "the handshake confirmation writer timed out");
      },
      [&](std::exception_ptr, Status s) {
        st = std::move(s);
        f.io.stop();
      });
  f.io.run_for(2s);
  // An empty st would mean that the write never ended within 2 s, which is a different failure
  // from a write that ended with success.
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().to_string(), "the handshake confirmation writer timed out");
}

}  // namespace
}  // namespace tessary::link
