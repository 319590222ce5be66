// Held connection attempts on a real endpoint on 127.0.0.1, and the in-memory double.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/testing/memory_quic.h"
#include "tests/fixtures/wait.h"

namespace tessary::link::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ConnResult = QResult<std::shared_ptr<Connection>>;

// Port 0 lets the system choose a free port at each bind, so the tests read the real one back
// through local_address().
const Address kLoopback{proto::IpAddr::v4(127, 0, 0, 1), 0};
const std::string kAlpn = "tessary/1";

// Endpoints and coroutines run on one four-thread pool while the test body blocks on futures
// outside it. server() listens with hold_attempts set, so a client's connect() stays pending until
// the test takes its attempt with next() and accepts, refuses or drops it. That is why connect()
// hands back a future: waiting on it before deciding the attempt would only run into the client's
// handshake time-out.
class Attempts : public ::testing::Test {
 protected:
  void TearDown() override { pool_.join(); }

  template <class T>
  std::future<T> start(std::function<asio::awaitable<T>()> body) {
    // Each body gets a strand of its own: its steps never overlap, while separate bodies, such as
    // a client's connect and the server's next(), can progress in parallel.
    return asio::co_spawn(asio::make_strand(pool_), std::move(body), asio::use_future);
  }
  template <class T>
  T run(std::function<asio::awaitable<T>()> body) {
    return tessary::testing::get_within(start<T>(std::move(body)), 30s, "the test's body");
  }
  std::shared_ptr<Endpoint> endpoint() { return *Endpoint::create(pool_.get_executor(), *UdpSocket::bind(kLoopback)); }
  std::shared_ptr<Endpoint> server(std::size_t held = 64) {
    auto ep = endpoint();
    ServerConfig sc;
    sc.identity = cert_.identity;
    sc.alpn = {kAlpn};
    sc.hold_attempts = true;
    sc.limits.held_attempts = held;
    EXPECT_TRUE(ep->listen(sc).has_value());
    return ep;
  }
  std::future<ConnResult> connect(std::shared_ptr<Endpoint> client, Address to) {
    ClientConfig cc;
    cc.server_name = "tessary";
    cc.alpn = {kAlpn};
    cc.verify = [](const PeerCertificate&) { return true; };
    // Shorter than the ten seconds the tests wait for a connect, so an unanswered client reports
    // its own error before that wait runs out.
    cc.transport.handshake_timeout = 3s;
    // Captured by value because this function returns while the connect is still running;
    // references to `to` and `cc` would dangle.
    return start<ConnResult>([client, to, cc]() { return client->connect(to, cc); });
  }
  // Null stands for two outcomes: nothing arrived within five seconds, or the source itself handed
  // out null, as it does once closed.
  std::unique_ptr<Attempt> next(AttemptSource& src) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run() waits for it
    return run<std::unique_ptr<Attempt>>([&]() -> asio::awaitable<std::unique_ptr<Attempt>> {
      auto a = co_await rt::with_timeout(5s, src.next_attempt());
      co_return a ? std::move(*a) : nullptr;
    });
  }

  asio::thread_pool pool_{4};
  SelfSigned cert_ = *generate_self_signed("tessary");
};

TEST_F(Attempts, RefusedAtOnceOrAcceptedWithItsHandshake) {
  auto srv = server();
  auto to = *srv->local_address();

  // Refused: the client hears CONNECTION_REFUSED long before its handshake time-out, and the
  // server kept nothing.
  auto client = endpoint();
  auto refused = connect(client, to);
  auto a = next(*srv);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->remote_address(), *client->local_address());
  // An attempt that is only held doesn't count as a handshake yet.
  EXPECT_EQ(srv->stats().handshakes, 0u);
  a->refuse();
  auto r = tessary::testing::get_within(refused, 10s, "the refused client's connect");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::transport);
  EXPECT_EQ(r.error().code, kConnectionRefused);
  // The refusal came from the server; an error raised locally by the client would not be marked
  // remote.
  EXPECT_TRUE(r.error().remote);
  EXPECT_EQ(srv->stats().connections, 0u);

  // Accepted: the connection comes from the attempt, not from accept().
  auto accepted_client = connect(client, to);
  auto b = next(*srv);
  ASSERT_TRUE(b);
  auto sc = run<ConnResult>([&]() { return b->accept(); });
  ASSERT_TRUE(sc) << sc.error().to_string();
  auto cc = tessary::testing::get_within(accepted_client, 10s, "the accepted client's connect");
  ASSERT_TRUE(cc) << cc.error().to_string();
  EXPECT_EQ((*sc)->remote_address(), (*cc)->local_address());
  // The accepted connection must not also be waiting for accept(), or it would be handed out
  // twice.
  EXPECT_EQ(srv->stats().accept_queue, 0u);
  // A repeated Initial of a decided attempt never comes back as a new one.
  EXPECT_EQ(srv->stats().held_attempts, 0u);
}

TEST_F(Attempts, PunchingDatagramsDoNotDisturbConnections) {
  auto srv = server();
  auto client = endpoint();
  auto pending = connect(client, *srv->local_address());
  auto a = next(*srv);
  ASSERT_TRUE(a);
  auto sc = run<ConnResult>([&]() { return a->accept(); });
  ASSERT_TRUE(sc);
  auto cc = tessary::testing::get_within(pending, 10s, "the client's connect");
  ASSERT_TRUE(cc);
  // Four bytes with a zero first byte, sent outside QUIC to both sockets.
  const std::uint8_t punch[] = {0x00, 't', 'y', 'x'};
  // A third socket, so the datagrams come from an address that neither connection knows.
  auto stray = *UdpSocket::bind(kLoopback);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(stray->send_to(punch, *srv->local_address()));
    ASSERT_TRUE(stray->send_to(punch, *client->local_address()));
  }
  const std::uint8_t hello[] = {1, 2, 3};
  ASSERT_TRUE((*cc)->send_datagram(hello));
  auto got = run<std::optional<QResult<Bytes>>>([&]() { return rt::with_timeout(5s, (*sc)->read_datagram()); });
  // Two layers to check: the optional is empty on a time-out, and the result inside it fails if
  // the read did.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, Bytes(hello, hello + 3));
  EXPECT_FALSE((*cc)->close_reason());
  EXPECT_EQ(srv->stats().held_attempts, 0u);
}

TEST_F(Attempts, UncollectedAttemptsAreBounded) {
  auto srv = server(2);
  auto to = *srv->local_address();
  std::vector<std::shared_ptr<Endpoint>> clients;
  std::vector<std::future<ConnResult>> results;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(endpoint());
    results.push_back(connect(clients.back(), to));
    // One at a time, so that it is the third that finds the queue full.
    auto until = std::chrono::steady_clock::now() + 5s;
    // Each client raises this sum by one, whether held or refused: 1, then 2, then 2 held + 1
    // refused = 3.
    while (srv->stats().held_attempts + srv->stats().refused < std::size_t(i + 1) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
  }
  auto third = tessary::testing::get_within(results[2], 10s, "the third client's connect");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, kConnectionRefused);
  EXPECT_EQ(srv->stats().held_attempts, 2u);

  // Dropping an attempt undecided refuses it; closing the endpoint ends next_attempt().
  next(*srv).reset();
  // Attempts are handed out in order of arrival, so the one dropped belongs to client 0.
  EXPECT_EQ(tessary::testing::get_within(results[0], 10s, "the dropped attempt's connect").error().code, kConnectionRefused);
  srv->close();
  // Client 1's attempt was never collected, yet a closed endpoint returns null rather than handing
  // it out.
  EXPECT_EQ(next(*srv), nullptr);
}

TEST_F(Attempts, MemoryDoubleBehavesAlike) {
  MemoryAttempts src(pool_.get_executor(), 1);
  MemoryOptions o;
  o.client_address = Address{proto::IpAddr::v4(10, 0, 0, 7), 4000};
  // arrive() returns the client's end at once; the server's end comes from accepting the attempt.
  // With a bound of 1, this one fills the queue.
  auto first = src.arrive(o);
  auto second = src.arrive();  // beyond the bound
  ASSERT_TRUE(second->close_reason());
  EXPECT_EQ(second->close_reason()->code, kConnectionRefused);
  EXPECT_EQ(src.refused(), 1u);

  auto a = next(src);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->remote_address(), o.client_address);
  auto server_end = run<ConnResult>([&]() { return a->accept(); });
  ASSERT_TRUE(server_end);
  EXPECT_FALSE(first->close_reason());

  // Fits again, because the first attempt has been taken and no longer counts against the bound.
  auto third = src.arrive();
  next(src)->refuse();
  // Checked without waiting: the double closes the client's end within refuse(), with no packet to
  // travel.
  ASSERT_TRUE(third->close_reason());
  EXPECT_EQ(third->close_reason()->kind, ErrorKind::transport);
  src.close();
  EXPECT_EQ(next(src), nullptr);
}

}  // namespace
}  // namespace tessary::link::quic
