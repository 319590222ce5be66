// The direct path's server, built from any_client(), on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/transport/direct.h"
#include "tests/fixtures/wait.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ConnResult = quic::QResult<std::shared_ptr<quic::Connection>>;

TEST(DirectServer, DemandsACertificateAndTakesAnyThatIsPresented) {
  asio::thread_pool pool(2);
  const quic::Address lo{proto::IpAddr::v4(127, 0, 0, 1), 0};
  auto host = *generate_direct_cert();
  auto server = *quic::Endpoint::create(pool.get_executor(), *quic::UdpSocket::bind(lo));
  quic::ServerConfig sc;
  sc.identity = host.identity;
  sc.alpn = {kDirectAlpn};
  sc.client_auth = any_client();
  ASSERT_TRUE(server->listen(sc).has_value());
  auto client = *quic::Endpoint::create(pool.get_executor(), *quic::UdpSocket::bind(lo));
  auto to = *server->local_address();
  quic::ClientConfig cc;
  cc.server_name = kDirectCertName;
  cc.alpn = {kDirectAlpn};
  cc.verify = [fp = host.fingerprint](const quic::PeerCertificate& p) { return p.fingerprint == fp; };

  auto run = [&](auto body) {
    return tessary::testing::get_within(asio::co_spawn(asio::make_strand(pool), std::move(body), asio::use_future), 20s,
                                        "a step of the test");
  };

  // Without a certificate: refused. The client's own handshake ends before the server has judged
  // it, so the refusal arrives as the connection's close.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto refused = run([&]() -> asio::awaitable<ConnResult> {
    auto c = co_await client->connect(to, cc);
    if (!c) co_return c;
    auto why = co_await rt::with_timeout(10s, (*c)->closed());
    if (!why) co_return c;
    co_return std::unexpected(*why);
  });
  ASSERT_FALSE(refused.has_value()) << "a client without a certificate got in";
  EXPECT_EQ(refused.error().kind, quic::ErrorKind::certificate) << refused.error().to_string();
  EXPECT_TRUE(refused.error().remote);

  // With one, whatever it is: accepted, and the session sees its fingerprint.
  auto mine = *generate_direct_cert();
  cc.identity = mine.identity;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto accepted = run([&]() -> asio::awaitable<ConnResult> {
    auto c = co_await client->connect(to, cc);
    if (!c) co_return c;
    co_return co_await server->accept();
  });
  ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
  EXPECT_EQ((*accepted)->peer_fingerprint(), mine.fingerprint);
  accepted->reset();
  client.reset();
  server.reset();
  pool.join();
}

}  // namespace
}  // namespace tessary::link
