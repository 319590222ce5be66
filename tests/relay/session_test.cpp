// A test host and a test controller, driven by the real client code, meet through
// tessary-relay: registration, connection, lanes with their headers, datagrams, and what a
// third client can't do.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/pidfd.h"
#include "link/session/lanes.h"
#include "link/transport/relay_connection.h"
#include "base/rt/timeout.h"
#include "link/transport/stream_io.h"
#include "proto/relay.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::Io;
using testing::RelayProcess;
using testing::Client;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 12));
  return v;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<std::vector<std::uint8_t>> read_all(quic::RecvStream& s) {
  std::vector<std::uint8_t> out, buf(65536);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<void> write_and_finish(std::unique_ptr<quic::SendStream> s, const std::vector<std::uint8_t>* data) {
  co_await s->write(*data);
  (void)s->finish();
  co_await s->wait_acked();
}

class RelaySession : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(std::vector<std::string> relay_args) {
    relay_ = std::make_unique<RelayProcess>(std::move(relay_args));
    host_ = connect(Role::Host, proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
    auto reg = next(host_);
    ASSERT_TRUE(reg);
    code_ = std::get<proto::ServerMsg::Registered>(reg->v).code;

    controller_ = connect(Role::Controller, {});
    proto::ClientMsg::Connect c;
    c.req_id = 5;
    c.code = code_;
    c.init = pattern(300, 1);
    ASSERT_TRUE(io_.run(controller_.send({c})));
    auto result = next(controller_);
    ASSERT_TRUE(result);
    auto& cr = std::get<proto::ServerMsg::ConnectResult>(result->v);
    ASSERT_TRUE(cr.grant);
    EXPECT_EQ(cr.req_id, 5u);
    EXPECT_EQ(cr.grant->host_name, "host-machine");
    session_ = cr.grant->session_id;

    auto incoming = next(host_);
    ASSERT_TRUE(incoming);
    auto& in = std::get<proto::ServerMsg::Incoming>(incoming->v);
    EXPECT_EQ(in.session_id, session_);
    EXPECT_EQ(in.peer.name, "controller-machine");
    EXPECT_EQ(in.peer.ip, proto::IpAddr::v4(127, 0, 0, 1));
    EXPECT_EQ(in.init, c.init);
  }

  // The next server message for `c`; nullopt when none comes within 10 s.
  std::optional<proto::ServerMsg> next(Client& c) {
    auto m = io_.run(rt::with_timeout(10000ms, c.next()));
    if (!m) return std::nullopt;
    return std::move(*m);
  }

  Client connect(Role role, proto::Bytes first) {
    return tessary::testing::connect_client(io_, *relay_, role,
                                            role == Role::Host ? "host-machine" : "controller-machine",
                                            std::move(first));
  }

  // The next lane that arrives at `c`, with its header read.
  std::optional<IncomingLane> next_lane(Client& c, std::chrono::milliseconds limit = 5000ms) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    return io_.run([&]() -> asio::awaitable<std::optional<IncomingLane>> {
      auto s = co_await rt::with_timeout(limit, c.conn().accept_uni());
      if (!s || !*s) co_return std::nullopt;
      co_return co_await read_lane_header(std::move(**s));
    }());
  }

  Io io_{4};
  std::unique_ptr<RelayProcess> relay_;
  Client host_, controller_;
  std::uint32_t code_ = 0;
  std::uint64_t session_ = 0;
};

TEST_F(RelaySession, LanesArriveWithTheirHeaderAndEveryByteInOrder) {
  struct Case {
    Client* from;
    Client* to;
    LaneKind kind;
    std::size_t size;
  };
  const Case cases[] = {
      {&controller_, &host_, LaneKind::Control, 1000},
      {&host_, &controller_, LaneKind::Video, 24u << 20},  // more than every window on the way
      {&controller_, &host_, LaneKind::Bulk, 0},
  };
  for (const auto& c : cases) {
    auto data = pattern(c.size, static_cast<std::uint8_t>(c.kind));
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto sent = io_.run([&]() -> asio::awaitable<bool> {
      auto lane = co_await open_lane(c.from->conn(), session_, c.kind);
      if (!lane) co_return false;
      auto send = std::move(*lane);
      // Written while the far side reads: the relay passes it on with back-pressure.
      asio::co_spawn(co_await asio::this_coro::executor, write_and_finish(std::move(send), &data), asio::detached);
      co_return true;
    }());
    ASSERT_TRUE(sent);
    auto lane = next_lane(*c.to);
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->header.session_id, session_);
    EXPECT_EQ(lane->header.kind, static_cast<std::uint8_t>(c.kind));
    auto got = io_.run(read_all(*lane->stream));
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

TEST_F(RelaySession, TwentyLanesOneAfterAnotherDoNotBlock) {
  for (int i = 0; i < 20; ++i) {
    auto payload = pattern(100, static_cast<std::uint8_t>(i));
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto ok = io_.run([&]() -> asio::awaitable<bool> {
      auto lane = co_await open_lane(controller_.conn(), session_, LaneKind::Bulk, 3000ms);
      if (!lane) co_return false;
      if (!co_await (*lane)->write(payload)) co_return false;
      co_return static_cast<bool>((*lane)->finish());
    }());
    ASSERT_TRUE(ok) << "lane " << i;
    auto in = next_lane(host_, 3000ms);
    ASSERT_TRUE(in) << "lane " << i;
    EXPECT_EQ(io_.run(read_all(*in->stream)), payload) << "lane " << i;
  }
}

TEST_F(RelaySession, StopAndResetCrossTheRelay) {
  // The receiver stops: the sender learns it with the receiver's code.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto stopped = io_.run([&]() -> asio::awaitable<std::optional<quic::QuicError>> {
    auto lane = co_await open_lane(controller_.conn(), session_, LaneKind::Bulk);
    if (!lane) co_return std::nullopt;
    auto data = pattern(1000, 3);
    co_await (*lane)->write(data);
    auto s = co_await rt::with_timeout(5000ms, host_.conn().accept_uni());
    if (!s || !*s) co_return std::nullopt;
    auto in = co_await read_lane_header(std::move(**s));
    if (!in) co_return std::nullopt;
    in->stream->stop(7);
    auto acked = co_await rt::with_timeout(5000ms, (*lane)->wait_acked());
    if (!acked || *acked) co_return std::nullopt;
    co_return acked->error();
  }());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind, quic::ErrorKind::stream_stopped);
  EXPECT_EQ(stopped->code, 7u);

  // The sender resets: the receiver's read fails with the sender's code.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto reset = io_.run([&]() -> asio::awaitable<std::optional<quic::QuicError>> {
    auto lane = co_await open_lane(host_.conn(), session_, LaneKind::Video);
    if (!lane) co_return std::nullopt;
    auto data = pattern(1000, 4);
    co_await (*lane)->write(data);
    auto s = co_await rt::with_timeout(5000ms, controller_.conn().accept_uni());
    if (!s || !*s) co_return std::nullopt;
    auto in = co_await read_lane_header(std::move(**s));
    if (!in) co_return std::nullopt;
    (*lane)->reset(9);
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = co_await rt::with_timeout(5000ms, in->stream->read_some(buf));
      if (!n) co_return std::nullopt;
      if (!*n) co_return n->error();
      if (**n == 0) co_return std::nullopt;
    }
  }());
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->kind, quic::ErrorKind::stream_reset);
  EXPECT_EQ(reset->code, 9u);
}

TEST_F(RelaySession, DatagramsPassBothWays) {
  auto dgram = [&](std::uint8_t kind, std::uint8_t fill) {
    std::vector<std::uint8_t> d(9 + 40, fill);
    for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(session_ >> (8 * i));
    d[8] = kind;
    return d;
  };
  struct Case {
    Client* from;
    Client* to;
    std::vector<std::uint8_t> d;
  };
  const Case cases[] = {{&host_, &controller_, dgram(0, 0xaa)}, {&controller_, &host_, dgram(1, 0x55)}};
  for (const auto& c : cases) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto got = io_.run([&]() -> asio::awaitable<std::optional<quic::Bytes>> {
      // Datagrams may be lost; a few tries.
      for (int i = 0; i < 20; ++i) {
        (void)c.from->conn().send_datagram(c.d);
        auto r = co_await rt::with_timeout(200ms, c.to->conn().read_datagram());
        if (r && *r) co_return std::move(**r);
      }
      co_return std::nullopt;
    }());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.d);  // unchanged, session id and kind included
  }
}

TEST_F(RelaySession, AThirdClientCannotInject) {
  Client stranger = connect(Role::Controller, {});
  // A lane carrying the session's id from a connection that is no member is stopped.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto refused = io_.run([&]() -> asio::awaitable<bool> {
    auto lane = co_await open_lane(stranger.conn(), session_, LaneKind::Control);
    if (!lane) co_return false;
    auto data = pattern(100, 9);
    co_await (*lane)->write(data);
    // Left open: only the relay's STOP_SENDING can end the wait.
    auto acked = co_await rt::with_timeout(5000ms, (*lane)->wait_acked());
    co_return acked && !*acked && acked->error().kind == quic::ErrorKind::stream_stopped;
  }());
  EXPECT_TRUE(refused);
  // Its datagrams for the session go nowhere.
  std::vector<std::uint8_t> d(20, 0);
  for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(session_ >> (8 * i));
  for (int i = 0; i < 5; ++i) (void)stranger.conn().send_datagram(d);
  auto dg = io_.run(rt::with_timeout(300ms, host_.conn().read_datagram()));
  EXPECT_FALSE(dg);
  EXPECT_FALSE(next_lane(host_, 300ms));
  EXPECT_FALSE(next_lane(controller_, 300ms));

  // A member's lane whose header is wrong is dropped too, and the session goes on.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto bad = io_.run([&]() -> asio::awaitable<bool> {
    auto s = co_await controller_.conn().open_uni();
    if (!s) co_return false;
    auto header = encode_lane_header(session_, LaneKind::Control);
    header[0] = 'X';
    co_await (*s)->write(header);
    auto acked = co_await rt::with_timeout(5000ms, (*s)->wait_acked());
    co_return acked && !*acked;
  }());
  EXPECT_TRUE(bad);
  EXPECT_FALSE(next_lane(host_, 300ms));
}

TEST_F(RelaySession, AReceiverThatDoesNotReadStopsTheSender) {
  // Nobody reads at the host: the controller can't push more than the windows on the way hold.
  constexpr std::size_t kTotal = 256u << 20;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto written = io_.run([&]() -> asio::awaitable<std::size_t> {
    auto lane = co_await open_lane(controller_.conn(), session_, LaneKind::Video);
    if (!lane) co_return 0;
    auto chunk = pattern(1u << 20, 1);
    std::size_t total = 0;
    while (total < kTotal) {
      auto w = co_await rt::with_timeout(1000ms, (*lane)->write(chunk));
      if (!w || !*w) break;
      total += chunk.size();
    }
    (*lane)->reset(0);
    co_return total;
  }());
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, kTotal);
}

TEST_F(RelaySession, ClosingAMemberEndsItsLanes) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto ended = io_.run([&]() -> asio::awaitable<bool> {
    auto lane = co_await open_lane(controller_.conn(), session_, LaneKind::Bulk);
    if (!lane) co_return false;
    auto data = pattern(100, 2);
    co_await (*lane)->write(data);
    auto s = co_await rt::with_timeout(5000ms, host_.conn().accept_uni());
    if (!s || !*s) co_return false;
    auto in = co_await read_lane_header(std::move(**s));
    if (!in) co_return false;
    std::vector<std::uint8_t> buf(100);
    co_await in->stream->read(buf);
    controller_.conn().close(0, "bye");
    // The host's half of the lane ends rather than waiting for bytes that can't come.
    auto n = co_await rt::with_timeout(5000ms, in->stream->read_some(buf));
    co_return n && !*n;
  }());
  EXPECT_TRUE(ended);
}

// A host giving up its code ends its sessions first: what its lanes carried before, a goodbye
// message and the lane's end, reaches the controller though the relay closes the host's connection
// as soon as it reads the release. The relay passes the lane's bytes a moment late, so that they
// are still to be passed when the connection they came on has closed.
TEST_F(RelaySession, WhatALaneCarriedBeforeTheCodeWasReleasedStillArrives) {
  // Which of the copy and the close the relay takes first is its own choice: a few rounds.
  for (int round = 0; round < 5; ++round) {
    relay_.reset();
    start({"--lane-delay-ms", "1000"});
    auto bye = pattern(64, static_cast<std::uint8_t>(round));
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto lane = io_.run([&]() -> asio::awaitable<std::unique_ptr<quic::SendStream>> {
      auto l = co_await open_lane(host_.conn(), session_, LaneKind::Control);
      co_return l ? std::move(*l) : nullptr;
    }());
    ASSERT_TRUE(lane);
    auto in = next_lane(controller_);
    ASSERT_TRUE(in) << "round " << round;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    ASSERT_TRUE(io_.run([&]() -> asio::awaitable<bool> {
      if (!co_await lane->write(bye) || !lane->finish() || !co_await lane->wait_acked()) co_return false;
      co_return co_await host_.send({proto::ClientMsg::ReleaseCode{}});
    }()));
    ASSERT_TRUE(io_.run(rt::with_timeout(5000ms, host_.conn().closed())));
    auto got = io_.run(rt::with_timeout(5000ms, read_all(*in->stream)));
    ASSERT_TRUE(got) << "round " << round;
    EXPECT_EQ(*got, bye) << "round " << round;
  }
}

TEST_F(RelaySession, ReleaseCodeClosesTheConnection) {
  ASSERT_TRUE(io_.run(host_.send({proto::ClientMsg::ReleaseCode{}})));
  auto closed = io_.run(rt::with_timeout(5000ms, host_.conn().closed()));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, quic::ErrorKind::application);
  // The code is gone.
  proto::ClientMsg::Connect c;
  c.req_id = 6;
  c.code = code_;
  ASSERT_TRUE(io_.run(controller_.send({c})));
  auto r = next(controller_);
  ASSERT_TRUE(r);
  auto& cr = std::get<proto::ServerMsg::ConnectResult>(r->v);
  EXPECT_EQ(proto::connect_refusal_problem(cr.error).kind(), proto::ProblemKind::CodeNotFound);
}

}  // namespace
}  // namespace tessary::link

namespace tessary::link {
namespace {

TEST_F(RelaySession, BadControlFramesCloseOnlyTheirConnection) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"a frame over 65536 bytes", {0x01, 0x00, 0x01, 0x00}},
      {"a body that is no message", {0x02, 0x00, 0x00, 0x00, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Client bad = connect(Role::Controller, {});
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto closed = io_.run([&]() -> asio::awaitable<std::optional<quic::QuicError>> {
      co_await bad.rc.send->write(c.bytes);
      co_return co_await rt::with_timeout(5000ms, bad.conn().closed());
    }());
    ASSERT_TRUE(closed) << c.name;
    EXPECT_EQ(closed->kind, quic::ErrorKind::application) << c.name;
    EXPECT_EQ(closed->code, 1u) << c.name;
  }
  // The session next to them goes on.
  proto::ClientMsg::Connect again;
  again.req_id = 9;
  again.code = code_;
  ASSERT_TRUE(io_.run(controller_.send({again})));
  auto r = next(controller_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::get<proto::ServerMsg::ConnectResult>(r->v).grant);
}

TEST_F(RelaySession, InjectedServerMessageReachesTheClient) {
  // HostOnline for 123456, as a relay hook writes it right behind the hello answer.
  relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--inject", "080000008204811a0001e240"});
  Client c = connect(Role::Controller, {});
  auto m = io_.run(rt::with_timeout(5000ms, c.next()));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(std::get<proto::ServerMsg::HostOnline>((*m)->v).code, 123456u);
}

// The relay's one socket carries every client's packets: it has the large buffers the clients'
// sockets have (as much of them as the system grants), not the system's default 208 KiB.
TEST(RelaySocket, HasTheLargeBuffersTheSystemGrants) {
  RelayProcess relay;
  int pidfd = pidfd_open(relay.pid());
  ASSERT_GE(pidfd, 0) << "pidfd_open: " << errno;
  // The relay's descriptors, copied into this process: the datagram socket bound to its port.
  int sock = -1;
  int copy_errno = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(relay.pid()) + "/fd")) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(e.path().filename().string()), 0));
    if (fd < 0) {
      copy_errno = errno;
      continue;
    }
    int type = 0;
    socklen_t tlen = sizeof type;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_DGRAM &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == relay.port()) {
      sock = fd;
      break;
    }
    ::close(fd);
  }
  ::close(pidfd);
  if (sock < 0 && (copy_errno == EPERM || copy_errno == ENOSYS))
    GTEST_SKIP() << "this system doesn't let a process copy its child's descriptors";
  ASSERT_GE(sock, 0);
  auto sysctl = [](const char* path) {
    std::ifstream f(path);
    int v = 0;
    f >> v;
    return v;
  };
  auto granted = [sock](int option) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(sock, SOL_SOCKET, option, &v, &len);
    return v / 2;  // Linux reports twice what it keeps for data
  };
  EXPECT_EQ(granted(SO_RCVBUF), std::min(8388608, sysctl("/proc/sys/net/core/rmem_max")));
  EXPECT_EQ(granted(SO_SNDBUF), std::min(8388608, sysctl("/proc/sys/net/core/wmem_max")));
  ::close(sock);
}

}  // namespace
}  // namespace tessary::link
