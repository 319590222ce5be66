// One host relay connection carrying two sessions through a real tessary-relay on loopback:
// the dispatch hands each session only its own lanes and datagrams, and a session that never
// reads doesn't hold up the other.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/runtime.h"
#include "base/rt/timeout.h"
#include "link/session/lane_table.h"
#include "link/session/lanes.h"
#include "link/transport/relay_connection.h"
#include "proto/relay.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"
#include "tests/fixtures/wait.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tessary::testing::Client;
using tessary::testing::Io;
using tessary::testing::RelayProcess;
using Bytes = std::vector<std::uint8_t>;

Bytes datagram(std::uint64_t session, std::uint8_t tag) {
  Bytes d(9 + 40, tag);
  for (int i = 0; i < 8; ++i) d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(session >> (8 * i));
  d[8] = 1;
  return d;
}

// Reads a lane to its end; the byte count.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<std::size_t> read_all(quic::RecvStream& s) {
  Bytes buf(64 << 10);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

TEST(SessionsThroughRelay, EachSessionGetsItsOwnLanesAndDatagrams) {
  Io io(4);
  RelayProcess relay;
  auto connect = [&](Role role, Bytes first) {
    return tessary::testing::connect_client(io, relay, role, role == Role::Host ? "host" : "controller", std::move(first));
  };
  Client host = connect(Role::Host, proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
  auto reg = io.run(host.next());
  ASSERT_TRUE(reg);
  const auto code = std::get<proto::ServerMsg::Registered>(reg->v).code;

  auto dispatch = spawn_lane_dispatch(host.rc.connection, io.ex());
  std::vector<Client> controllers;
  std::vector<std::uint64_t> sessions;
  std::vector<LaneReceivers> rx;
  for (std::uint32_t i = 0; i < 2; ++i) {
    controllers.push_back(connect(Role::Controller, {}));
    proto::ClientMsg::Connect req;
    req.req_id = i + 1;
    req.code = code;
    req.init = Bytes(48, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(io.run(controllers.back().send({req})));
    auto result = io.run(controllers.back().next());
    ASSERT_TRUE(result);
    auto& cr = std::get<proto::ServerMsg::ConnectResult>(result->v);
    ASSERT_TRUE(cr.grant);
    sessions.push_back(cr.grant->session_id);
    auto incoming = io.run(host.next());
    ASSERT_TRUE(incoming);
    EXPECT_EQ(std::get<proto::ServerMsg::Incoming>(incoming->v).session_id, sessions.back());
    rx.push_back(register_lanes(dispatch.table(), sessions.back()));
  }
  ASSERT_NE(sessions[0], sessions[1]);

  // Session 1's controller floods a bulk lane its host session never reads; session 0's
  // controller then sends 2 MiB on its control lane, which must all arrive.
  constexpr std::size_t kFlood = 8u << 20, kSent = 2u << 20;
  auto flood = asio::co_spawn(asio::make_strand(io.ex()),
                              // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
                              [&]() -> asio::awaitable<void> {
                                auto lane = co_await open_lane(controllers[1].conn(), sessions[1], LaneKind::Bulk);
                                if (!lane) co_return;
                                Bytes chunk(64 << 10, 0xF1);
                                for (std::size_t sent = 0; sent < kFlood; sent += chunk.size()) {
                                  if (!co_await (*lane)->write(chunk)) co_return;
                                }
                              },
                              asio::use_future);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called at once with arguments that outlive the blocking run
  auto stalled = io.run([](rt::Receiver<LaneArrival>& bulk) -> asio::awaitable<bool> {
    co_return static_cast<bool>(co_await rt::with_timeout(10s, bulk.recv()));
  }(rx[1].bulk));
  ASSERT_TRUE(stalled) << "session 1's lane arrived";

  auto sent = asio::co_spawn(asio::make_strand(io.ex()),
                             // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
                             [&]() -> asio::awaitable<bool> {
                               auto lane = co_await open_lane(controllers[0].conn(), sessions[0], LaneKind::Control);
                               if (!lane) co_return false;
                               Bytes chunk(64 << 10, 0x0C);
                               for (std::size_t n = 0; n < kSent; n += chunk.size()) {
                                 if (!co_await (*lane)->write(chunk)) co_return false;
                               }
                               co_return static_cast<bool>((*lane)->finish());
                             },
                             asio::use_future);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called at once with arguments that outlive the blocking run
  auto got = io.run([](rt::Receiver<LaneArrival>& control) -> asio::awaitable<std::size_t> {
    auto a = co_await rt::with_timeout(10s, control.recv());
    if (!a || !*a) co_return 0;
    EXPECT_FALSE((*a)->direct);
    co_return co_await read_all(*(*a)->stream);
  }(rx[0].control));
  EXPECT_TRUE(tessary::testing::get_within(sent, 20s, "writing session 0's lane"));
  EXPECT_EQ(got, kSent) << "session 0's lane went through while session 1's waited unread";

  // Datagrams, each controller with its own session id.
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(controllers[0].conn().send_datagram(datagram(sessions[0], 0xA0)));
    ASSERT_TRUE(controllers[1].conn().send_datagram(datagram(sessions[1], 0xB1)));
  }
  for (int s = 0; s < 2; ++s) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called at once with arguments that outlive the blocking run
    auto d = io.run([](rt::Receiver<ControlDatagramIn>& dg) -> asio::awaitable<std::optional<Bytes>> {
      auto got = co_await rt::with_timeout(5s, dg.recv());
      if (!got || !*got) co_return std::nullopt;
      co_return std::move((*got)->bytes);
    }(rx[s].control_datagrams));
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(*d, datagram(sessions[s], s == 0 ? 0xA0 : 0xB1));
  }
  EXPECT_EQ(rx[0].control.size() + rx[0].video.size() + rx[0].bulk.size(), 0u);
  EXPECT_EQ(rx[1].control.size() + rx[1].video.size(), 0u);

  rx.clear();  // the flooding lane's stream goes with its session: the flood ends
  controllers[1].conn().close(0, "done");
  tessary::testing::get_within(flood, 10s, "the flood's end once its session went");
  host.conn().close(0, "done");
  io.run(dispatch.wait());
}

}  // namespace
}  // namespace tessary::link
