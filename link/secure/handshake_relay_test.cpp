// Host and controller run the end-to-end handshake through a real tessary-relay on loopback:
// the init travels inside the connect request, replies and the finish on lanes that the relay
// routes by their headers, and the relay sees nothing but sealed bytes after it.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link/secure/handshake.h"
#include "link/secure/test_controller.h"
#include "link/secure/test_relay_lanes.h"
#include "link/session/lanes.h"
#include "link/transport/relay_connection.h"
#include "link/transport/stream_io.h"
#include "proto/frame_io.h"
#include "proto/relay.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tessary::testing::Client;
using tessary::testing::Io;
using tessary::testing::RelayProcess;
using testing::Controller;
using testing::FakeGate;
using testing::next_control;
using testing::RelayLanes;

class HandshakeThroughRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<RelayProcess>();
    host_ = connect(Role::Host, proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
    auto reg = io_.run(host_.next());
    ASSERT_TRUE(reg);
    code_ = std::get<proto::ServerMsg::Registered>(reg->v).code;
  }

  Client connect(Role role, proto::Bytes first) {
    return tessary::testing::connect_client(io_, *relay_, role,
                                            role == Role::Host ? "host-machine" : "controller-machine",
                                            std::move(first));
  }

  // What each side ended with.
  struct Ends {
    Result<HostHandshakeResult> host = fail("not run");
    Controller::Read controller;
    proto::Bytes confirmation_seen;  // the first frame the host read after the handshake
  };

  Ends handshake(Controller& c) {
    Ends out;
    Client ctl = connect(Role::Controller, {});
    proto::ClientMsg::Connect req;
    req.req_id = 1;
    req.code = code_;
    req.init = c.init();
    auto frame = proto::encode_client_msg({req});
    EXPECT_TRUE(io_.run(ctl.rc.send->write(frame)));
    auto result = io_.run(ctl.next());
    EXPECT_TRUE(result);
    auto& cr = std::get<proto::ServerMsg::ConnectResult>(result->v);
    EXPECT_TRUE(cr.grant);
    const std::uint64_t session = cr.grant->session_id;
    auto incoming = io_.run(host_.next());
    EXPECT_TRUE(incoming);
    auto in = std::get<proto::ServerMsg::Incoming>(incoming->v);
    EXPECT_EQ(in.init, req.init);

    RelayLanes lanes;
    lanes.conn = host_.rc.connection.get();
    lanes.session = session;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
    auto host_side = [&]() -> asio::awaitable<void> {
      out.host = co_await host_handshake(lanes, gate_, session, in.init, code_);
      if (out.host && out.host->peer_control) {
        auto confirm = co_await read_handshake_msg(*out.host->peer_control, 5s);
        if (confirm) out.confirmation_seen = *confirm;
      }
    };
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
    auto controller_side = [&]() -> asio::awaitable<void> {
      auto host_lane = co_await next_control(*ctl.rc.connection, session);
      if (!host_lane) co_return;
      std::unique_ptr<quic::SendStream> mine;
      for (;;) {
        auto reply = co_await read_handshake_msg(**host_lane, 5s);
        if (!reply) co_return;
        out.controller = c.on_reply(length_prefixed(*reply));
        if (!out.controller.finish) break;
        auto lane = co_await open_lane(*ctl.rc.connection, session, LaneKind::Control);
        if (!lane) co_return;
        mine = std::move(*lane);
        if (!co_await write_handshake_frame(*mine, *out.controller.finish, 5s)) co_return;
      }
      if (out.controller.verdict && mine) {
        auto confirm = c.confirmation();
        (void)co_await write_handshake_frame(*mine, confirm, 5s, "the handshake confirmation writer timed out");
        asio::steady_timer t(co_await asio::this_coro::executor, 1s);  // the host reads before the lane goes
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    // One strand for both sides, as a session task has: the composed waits below must not be
    // resumed on two threads at once.
    tessary::testing::get_within(
        asio::co_spawn(asio::make_strand(io_.ex()),
                       // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure, and the future is awaited here
                       [&]() -> asio::awaitable<void> { co_await (host_side() && controller_side()); },
                       asio::use_future),
        30s, "the handshake's two sides");
    return out;
  }

  Io io_{4};
  std::unique_ptr<RelayProcess> relay_;
  Client host_;
  std::uint32_t code_ = 0;
  FakeGate gate_;
};

TEST_F(HandshakeThroughRelay, PairingWithTheRightCodeAdmitsAndConfirms) {
  gate_.policy = AccessPolicy::Pairing;
  Controller::Options o;
  o.pattern = TrustState{TrustState::Pairing};
  o.pairing_code = "123 456";
  o.control_code = code_;  // the code the user typed: the host's current control code
  Controller c(o);
  Ends e = handshake(c);
  ASSERT_TRUE(e.host) << e.host.error().to_string();
  ASSERT_TRUE(e.controller.verdict) << e.controller.error;
  EXPECT_EQ(e.host->outcome.admission, Admission::Paired);
  EXPECT_EQ(e.host->outcome.safety, c.outcome->safety);
  EXPECT_TRUE(gate_.paired.contains(c.public_key()));

  ASSERT_EQ(e.confirmation_seen.size(), 25u);
  FrameOpener opener(e.host->outcome.keys.control.recv, e.host->outcome.keys.control.mode);
  ASSERT_TRUE(open_session_frame(opener, e.confirmation_seen));
  EXPECT_EQ(e.confirmation_seen, proto::Bytes{0xa0});

  // The paired controller comes back over IK with the host key it learnt.
  Controller::Options again;
  again.pattern = TrustState{TrustState::Known};
  again.host_key = c.outcome->host_key;
  Controller back(again);
  gate_.paired[back.public_key()] = "technician";
  Ends e2 = handshake(back);
  ASSERT_TRUE(e2.host) << e2.host.error().to_string();
  EXPECT_EQ(e2.host->outcome.admission, Admission::Known);
  EXPECT_EQ(e2.host->peer_control, nullptr);  // IK needs no lane from the controller
}

TEST_F(HandshakeThroughRelay, WrongCodeFailsAndCountsAFailure) {
  Controller::Options o;
  o.pattern = TrustState{TrustState::Pairing};
  o.pairing_code = "654321";
  o.control_code = code_;
  Controller c(o);
  Ends e = handshake(c);
  ASSERT_FALSE(e.host);
  EXPECT_EQ(e.host.error().to_string(), "a controller entered a wrong pairing code");
  EXPECT_EQ(e.controller.failure, std::optional<proto::HandshakeFailure>(proto::HandshakeFailure::PairingFailed));
  EXPECT_EQ(gate_.failures, 1u);
  EXPECT_TRUE(gate_.paired.empty());
}

}  // namespace
}  // namespace tessary::link
