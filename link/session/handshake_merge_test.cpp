// Keys from a real end-to-end handshake through tessary-relay on loopback, then the controller's
// control frames on its relay lane and again on a second loopback QUIC connection standing for
// the direct path: the host's merger delivers each frame once, in counter order.
//
// Every wait is bounded: each side runs inside a time limit, so a side that stalls ends the
// test with a failure instead of holding it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/handles.h"
#include "base/rt/tasks.h"
#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/secure/handshake.h"
#include "link/secure/test_controller.h"
#include "link/session/lane_table.h"
#include "link/session/merge.h"
#include "link/session/lanes.h"
#include "link/transport/stream_io.h"
#include "proto/relay.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tessary::testing::Client;
using tessary::testing::Io;
using tessary::testing::RelayProcess;
using testing::Controller;
using testing::FakeGate;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kSideLimit = 30s;  // for everything one side does

// The host's lanes as a session task has them: opened on the relay connection, and the
// controller's control lane out of the session's channel in the lane table.
struct TableLanes : HandshakeLanes {
  quic::Connection* conn = nullptr;
  std::uint64_t session = 0;
  rt::Receiver<LaneArrival>* control = nullptr;
  asio::awaitable<Result<std::unique_ptr<quic::SendStream>>> open_control_lane() override {
    co_return co_await open_lane(*conn, session, LaneKind::Control);
  }
  asio::awaitable<Result<std::unique_ptr<quic::RecvStream>>> next_control_lane() override {
    auto a = co_await control->recv();
    if (!a) co_return fail("the session ended");
    co_return std::move(a->stream);
  }
};

// A QUIC connection between two endpoints on loopback: the stand-in for a direct path.
struct DirectPair {
  std::shared_ptr<quic::Endpoint> server, client;
  std::shared_ptr<quic::Connection> controller_end, host_end;
};

DirectPair direct_pair(Io& io) {
  const quic::Address loopback{proto::IpAddr::v4(127, 0, 0, 1), 0};
  auto cert = quic::generate_self_signed("tessary");
  DirectPair p;
  p.server = *quic::Endpoint::create(io.ex(), *quic::UdpSocket::bind(loopback));
  p.client = *quic::Endpoint::create(io.ex(), *quic::UdpSocket::bind(loopback));
  EXPECT_TRUE(p.server->listen(quic::ServerConfig{cert->identity, {"tessary/1"}, {false, {}}, {}}));
  quic::ClientConfig cc;
  cc.server_name = "tessary";
  cc.alpn = {"tessary/1"};
  cc.verify = [](const quic::PeerCertificate&) { return true; };
  auto to = *p.server->local_address();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called at once with arguments that outlive the blocking run
  auto both = io.run([](DirectPair& p, quic::Address to, quic::ClientConfig cc) -> asio::awaitable<bool> {
    auto mine = co_await rt::with_timeout(10s, p.client->connect(to, cc));
    auto theirs = co_await rt::with_timeout(10s, p.server->accept());
    if (!mine || !*mine || !theirs || !*theirs) co_return false;
    p.controller_end = **mine;
    p.host_end = **theirs;
    co_return true;
  }(p, to, cc));
  EXPECT_TRUE(both);
  return p;
}

// Runs `side` on a strand of its own within kSideLimit; false when the limit ran out.
bool run_bounded(Io& io, asio::awaitable<void> side) {
  auto f = asio::co_spawn(asio::make_strand(io.ex()), rt::with_timeout(kSideLimit, std::move(side)), asio::use_future);
  return tessary::testing::get_within(f, kSideLimit + 10s, "a side that its own time-out should have ended");
}

TEST(HandshakeThenMerge, FramesOnRelayAndDirectAreDeliveredOnceInOrder) {
  Io io(4);
  RelayProcess relay;
  auto connect = [&](Role role, Bytes first) {
    return tessary::testing::connect_client(io, relay, role, role == Role::Host ? "host" : "controller",
                                            std::move(first));
  };
  Client host = connect(Role::Host, proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
  auto reg = io.run(rt::with_timeout(10s, host.next()));
  ASSERT_TRUE(reg && *reg);
  const auto code = std::get<proto::ServerMsg::Registered>((*reg)->v).code;
  auto dispatch = spawn_lane_dispatch(host.rc.connection, io.ex());

  FakeGate gate;
  Controller c(Controller::Options{});  // first contact (XX): the controller opens a control lane
  Client ctl = connect(Role::Controller, {});
  proto::ClientMsg::Connect req;
  req.req_id = 1;
  req.code = code;
  req.init = c.init();
  ASSERT_TRUE(io.run(rt::with_timeout(10s, ctl.send({req}))).value_or(false));
  auto result = io.run(rt::with_timeout(10s, ctl.next()));
  ASSERT_TRUE(result && *result);
  auto& cr = std::get<proto::ServerMsg::ConnectResult>((*result)->v);
  ASSERT_TRUE(cr.grant);
  const std::uint64_t session = cr.grant->session_id;
  auto incoming = io.run(rt::with_timeout(10s, host.next()));
  ASSERT_TRUE(incoming && *incoming);
  const Bytes init = std::get<proto::ServerMsg::Incoming>((*incoming)->v).init;

  LaneReceivers rx = register_lanes(dispatch.table(), session);
  DirectPair direct = direct_pair(io);
  ASSERT_TRUE(direct.host_end && direct.controller_end);

  // The controller's frames after its confirmation (counter 0): distinct bodies, so that a
  // frame delivered twice or out of place shows.
  constexpr std::uint32_t kFrames = 200;
  std::vector<Bytes> sealed;  // counters 1..kFrames
  Bytes confirmation;

  // Host: the handshake, then the merger over the relay lane it got and whatever lanes arrive
  // for the session (the direct acceptor routes the direct one there).
  std::vector<Bytes> delivered;
  std::size_t direct_deliveries = 0;
  // The host has frame 1, which only the direct path carried so far: the relay may go on.
  auto [took_first_tx, took_first_rx] = rt::channel<bool>(1);
  std::string host_error;
  auto tasks = std::make_shared<rt::TaskSet>(io.ex());
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
  auto host_side = [&]() -> asio::awaitable<void> {
    TableLanes lanes;
    lanes.conn = host.rc.connection.get();
    lanes.session = session;
    lanes.control = &rx.control;
    auto hs = co_await host_handshake(lanes, gate, session, init, code);
    if (!hs) {
      host_error = hs.error().to_string();
      co_return;
    }
    if (!hs->peer_control) {
      host_error = "no control lane from the controller";
      co_return;
    }
    auto strong = rx.lanes.lock();
    if (!strong) {
      host_error = "the registration ended";
      co_return;
    }
    tasks->spawn(accept_lanes(direct.host_end, session, std::move(*strong)), "direct acceptor");
    LaneMerger m(LaneKind::Control, false,
                 FrameOpener(hs->outcome.keys.control.recv, hs->outcome.keys.control.mode), std::move(rx.control),
                 tasks);
    if (auto s = spawn_merge(m, std::move(hs->peer_control), false); !s) {
      host_error = s.error().to_string();
      co_return;
    }
    for (;;) {
      auto f = co_await merge_lanes(m);
      if (!f) {
        host_error = f.error().to_string();
        co_return;
      }
      if (!*f) co_return;  // the relay lane ended cleanly
      if ((*f)->direct) ++direct_deliveries;
      delivered.push_back(std::move((*f)->body));
      if (delivered.size() == 2) (void)took_first_tx.try_send(true);
    }
  };

  // Controller: the handshake on its relay connection, then its frames on both paths.
  std::string controller_error;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
  auto controller_side = [&]() -> asio::awaitable<void> {
    std::unique_ptr<quic::RecvStream> host_lane;
    for (;;) {
      auto s = co_await ctl.conn().accept_uni();
      if (!s) co_return;
      auto lane = co_await read_lane_header(std::move(*s));
      if (lane && lane->header.session_id == session && lane->header.kind == 0) {
        host_lane = std::move(lane->stream);
        break;
      }
    }
    std::unique_ptr<quic::SendStream> relay_lane;
    Controller::Read read;
    for (;;) {
      auto reply = co_await read_handshake_msg(*host_lane, 5s);
      if (!reply) {
        controller_error = reply.error().to_string();
        co_return;
      }
      read = c.on_reply(length_prefixed(*reply));
      if (!read.finish) break;
      auto lane = co_await open_lane(ctl.conn(), session, LaneKind::Control);
      if (!lane) co_return;
      relay_lane = std::move(*lane);
      if (!co_await write_handshake_frame(*relay_lane, *read.finish, 5s)) co_return;
    }
    if (!read.verdict || !relay_lane) {
      controller_error = read.error.empty() ? "no verdict" : read.error;
      co_return;
    }
    FrameSealer sealer(c.keys->control.send);
    confirmation = {1, 0, 0, 0, 0xa0};
    if (!seal_frame(sealer, confirmation)) co_return;
    for (std::uint32_t i = 1; i <= kFrames; ++i) {
      Bytes f(4 + 8, 0);
      f[0] = 8;
      for (int b = 0; b < 4; ++b) f[4 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
      if (!seal_frame(sealer, f)) co_return;
      sealed.push_back(std::move(f));
    }
    if (!co_await relay_lane->write(confirmation)) co_return;
    auto direct_lane = co_await open_lane(*direct.controller_end, session, LaneKind::Control);
    if (!direct_lane) {
      controller_error = direct_lane.error().to_string();
      co_return;
    }
    // Frame 1 and the even counters on the direct path: the host takes frame 1 from it while
    // the rest wait there ahead of gaps. Then every frame on the relay.
    for (std::size_t i = 0; i < sealed.size(); i += i == 0 ? 1 : 2)
      if (!co_await (*direct_lane)->write(sealed[i])) co_return;
    (void)(*direct_lane)->finish();
    auto go = co_await rt::with_timeout(10s, took_first_rx.recv());
    if (!go || !*go) {
      controller_error = "the host never took frame 1 from the direct path";
      co_return;
    }
    for (const auto& f : sealed)
      if (!co_await relay_lane->write(f)) co_return;
    (void)relay_lane->finish();
    (void)co_await relay_lane->wait_acked();
  };

  auto host_run = asio::co_spawn(asio::make_strand(io.ex()), rt::with_timeout(kSideLimit, host_side()),
                                 asio::use_future);
  const bool controller_done = run_bounded(io, controller_side());
  const bool host_done = tessary::testing::get_within(host_run, kSideLimit + 10s, "the host's side");
  EXPECT_TRUE(controller_done) << "the controller's side ran out of time";
  EXPECT_TRUE(host_done) << "the host's side ran out of time";
  EXPECT_EQ(controller_error, "");
  EXPECT_EQ(host_error, "");

  ASSERT_EQ(delivered.size(), kFrames + 1);
  EXPECT_EQ(delivered[0], Bytes{0xa0});
  for (std::uint32_t i = 1; i <= kFrames; ++i) {
    Bytes want(8, 0);
    for (int b = 0; b < 4; ++b) want[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    ASSERT_EQ(delivered[i], want) << "frame " << i;
  }
  EXPECT_GE(direct_deliveries, 1u) << "frame 1 came over the direct path only";

  rx = {};
  direct.controller_end->close(0, "done");
  ctl.conn().close(0, "done");
  host.conn().close(0, "done");
  EXPECT_TRUE(io.run(rt::with_timeout(10s, tasks->shutdown())));
  EXPECT_TRUE(io.run(rt::with_timeout(10s, dispatch.wait())));
}

}  // namespace
}  // namespace tessary::link
