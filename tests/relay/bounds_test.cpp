// The relay's bounds against clients that ask too much: control frames that pile up unread,
// bursts of requests, too many connections from one address.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/transport/relay_connection.h"
#include "link/transport/stream_io.h"
#include "proto/relay.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Client;
using testing::Io;
using testing::RelayProcess;

proto::Bytes logins(std::size_t n) {
  proto::Bytes one = proto::encode_client_msg({proto::ClientMsg::Login{"tech", "secret"}});
  proto::Bytes out;
  out.reserve(one.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

Client controller(Io& io, RelayProcess& relay) {
  return testing::connect_client(io, relay, Role::Controller, "controller-machine");
}

TEST(RelayBounds, ABurstOfRequestsReadPromptlyIsAnsweredInFull) {
  Io io;
  RelayProcess relay;
  Client c = controller(io, relay);
  constexpr std::size_t kBurst = 500;
  auto answered = io.run([&]() -> asio::awaitable<std::size_t> {
    if (!co_await c.send_raw(logins(kBurst))) co_return 0;
    std::size_t n = 0;
    while (n < kBurst) {
      auto m = co_await rt::with_timeout(10s, c.next());
      if (!m || !*m || !std::holds_alternative<proto::ServerMsg::Account>((*m)->v)) break;
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(answered, kBurst);
  EXPECT_FALSE(c.conn().close_reason());
}

// A client that keeps asking and never reads its answers: its control stream's window is tiny,
// so the relay's queue for it fills, the relay stops reading its requests, and once nothing has
// been taken for the reply limit it is closed as too slow.
TEST(RelayBounds, AClientThatNeverReadsItsAnswersIsClosedAsTooSlow) {
  Io io;
  RelayProcess relay({"--reply-limit-ms", "300"});
  auto closed = io.run([&]() -> asio::awaitable<std::optional<quic::QuicError>> {
    auto socket = quic::UdpSocket::bind({asio::ip::make_address("127.0.0.1"), 0});
    if (!socket) co_return std::nullopt;
    auto endpoint = quic::Endpoint::create(co_await asio::this_coro::executor, *socket);
    if (!endpoint) co_return std::nullopt;
    quic::ClientConfig config;
    config.server_name = kAddressServerName;
    config.alpn = {kRelayAlpn};
    config.verify = [](const quic::PeerCertificate&) { return true; };
    config.transport = relay_transport_config();
    config.transport.stream_window = 4096;
    config.transport.connection_window = 16384;
    auto conn = co_await (*endpoint)->connect({asio::ip::make_address("127.0.0.1"), relay.port()}, config);
    if (!conn) co_return std::nullopt;
    auto bi = co_await (*conn)->open_bi();
    if (!bi) co_return std::nullopt;
    proto::ClientHello hello;
    hello.role = 1;
    hello.name = "reads-nothing";
    hello.os = "Debian 12";
    hello.features = kClientFeatures;
    if (!co_await bi->send->write(proto::encode_client_hello(hello))) co_return std::nullopt;
    // Ask until the relay stops taking requests and then closes; bounded in case it never does.
    auto batch = logins(1000);
    for (int i = 0; i < 2000; ++i) {
      auto w = co_await rt::with_timeout(5s, bi->send->write(batch));
      if (!w || !*w) break;
    }
    auto why = co_await rt::with_timeout(10s, (*conn)->closed());
    (*endpoint)->close();
    co_return why;
  }());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, quic::ErrorKind::application);
  EXPECT_EQ(closed->reason, "too slow");
}

TEST(RelayBounds, ConnectionsBeyondThePerAddressBoundAreRefusedWithTheReason) {
  Io io;
  RelayProcess relay({"--max-per-address", "2"});
  Client first = controller(io, relay);
  Client second = controller(io, relay);
  RelaySettings s{relay.address(), "third", "Debian 12", CertTrust::fixed_to(relay.fingerprint())};
  auto third = io.run(connect_server(Role::Controller, s, std::make_shared<std::atomic<bool>>(false), {},
                                     RelayTimers{3000ms, 250ms, 3000ms}));
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().error.to_string().find("too many connections from this address"), std::string::npos)
      << third.error().error.to_string();

  // One leaves; the next one is let in.
  first.conn().close(0, "");
  ASSERT_TRUE(io.run(rt::with_timeout(5s, first.conn().closed())));
  bool admitted = false;
  for (int attempt = 0; attempt < 20 && !admitted; ++attempt) {
    auto again = io.run(connect_server(Role::Controller, s, std::make_shared<std::atomic<bool>>(false), {},
                                       RelayTimers{3000ms, 250ms, 3000ms}));
    admitted = again.has_value();
    if (!admitted) std::this_thread::sleep_for(100ms);  // the relay hears of the close a moment later
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
}  // namespace tessary::link
