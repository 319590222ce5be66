// The server role's bounds against floods and hoarding clients, on 127.0.0.1.

#include <gtest/gtest.h>


#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/testing/initials.h"
#include "tests/fixtures/wait.h"

namespace tessary::link::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ConnResult = QResult<std::shared_ptr<Connection>>;

const Address kLoopback{proto::IpAddr::v4(127, 0, 0, 1), 0};
const std::string kAlpn = "tessary/1";
constexpr std::uint64_t kConnectionRefused = 0x2;

// Polls `cond` until it holds, for at most ten seconds.
template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

constexpr int kPoolThreads = 4;

// Every thread of `pool` busy until destroyed: nothing posted to it (receive loops, timers) runs
// meanwhile.
class PoolHeld {
 public:
  PoolHeld(asio::thread_pool& pool, int threads) : arrived_(threads) {
    std::shared_future<void> go = release_.get_future().share();
    for (int i = 0; i < threads; ++i)
      asio::post(pool, [this, go] {
        arrived_.count_down();
        go.wait();
      });
    arrived_.wait();
  }
  ~PoolHeld() { release_.set_value(); }
  PoolHeld(const PoolHeld&) = delete;
  PoolHeld& operator=(const PoolHeld&) = delete;

 private:
  std::latch arrived_;
  std::promise<void> release_;
};

class Bounds : public ::testing::Test {
 protected:
  void TearDown() override { pool_.join(); }

  template <class T>
  T run(std::function<asio::awaitable<T>()> body) {
    return tessary::testing::get_within(asio::co_spawn(asio::make_strand(pool_), std::move(body), asio::use_future), 30s,
                                        "the test's body");
  }
  std::shared_ptr<Endpoint> endpoint(std::shared_ptr<UdpSocket> socket = *UdpSocket::bind(kLoopback)) {
    return *Endpoint::create(pool_.get_executor(), std::move(socket));
  }

  std::shared_ptr<Endpoint> server(ServerLimits limits, std::chrono::milliseconds handshake_timeout = 10s,
                                   std::shared_ptr<UdpSocket> socket = *UdpSocket::bind(kLoopback)) {
    auto ep = endpoint(std::move(socket));
    ServerConfig sc;
    sc.identity = cert_.identity;
    sc.alpn = {kAlpn};
    sc.transport.handshake_timeout = handshake_timeout;
    sc.limits = limits;
    EXPECT_TRUE(ep->listen(sc).has_value());
    return ep;
  }
  ClientConfig client_config() const {
    ClientConfig cc;
    cc.server_name = "tessary";
    cc.alpn = {kAlpn};
    Fingerprint fp = cert_.fingerprint;
    cc.verify = [fp](const PeerCertificate& pc) { return pc.fingerprint == fp; };
    return cc;
  }
  ConnResult connect(Endpoint& client, const Address& to) {
    return run<ConnResult>([&]() { return client.connect(to, client_config()); });
  }

  asio::thread_pool pool_{kPoolThreads};
  SelfSigned cert_ = *generate_self_signed("tessary");
};

TEST_F(Bounds, ForgedInitialsHoldLittleAndHonestClientsStillGetIn) {
  ServerLimits limits;
  limits.retry_above = 8;
  limits.max_handshakes_per_address = 4;
  auto srv = server(limits, 300ms);
  auto to = *srv->local_address();
  auto initials = testing::capture_initials(pool_, client_config(), 64);
  ASSERT_EQ(initials.size(), 64u);
  std::vector<std::shared_ptr<UdpSocket>> forgers;
  for (int i = 0; i < 16; ++i) forgers.push_back(*UdpSocket::bind(kLoopback));
  for (std::size_t i = 0; i < initials.size(); ++i) ASSERT_TRUE(forgers[i % forgers.size()]->send_to(initials[i], to));

  // All from one address: four kept, every other one asked to prove its address first.
  ASSERT_TRUE(eventually([&] { return srv->stats().retries_sent >= initials.size() - 4; }))
      << srv->stats().retries_sent << " Retry packets";
  EXPECT_LE(srv->stats().handshakes, 4u);

  // An honest client from the same address answers the Retry and gets in during the flood.
  auto client = endpoint();
  auto c = connect(*client, to);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  auto accepted = run<ConnResult>([&]() { return srv->accept(); });
  EXPECT_TRUE(accepted.has_value());

  // The abandoned handshakes go at their time-out; the honest connection stays.
  EXPECT_TRUE(eventually([&] { return srv->stats().handshakes == 0 && srv->stats().connections == 1; }))
      << srv->stats().handshakes << " handshakes, " << srv->stats().connections << " connections";
}

TEST_F(Bounds, ConnectionCapsRefuseWithAReason) {
  struct Case {
    const char* name;
    std::size_t total, per_address;
    std::string reason;
  };
  for (const auto& k : {Case{"per address", 0, 2, "too many connections from this address"},
                        Case{"in all", 2, 0, "too many connections"}}) {
    SCOPED_TRACE(k.name);
    ServerLimits limits;
    limits.max_connections = k.total;
    limits.max_connections_per_address = k.per_address;
    auto srv = server(limits);
    auto to = *srv->local_address();
    auto client = endpoint();
    auto a = connect(*client, to);
    auto b = connect(*client, to);
    ASSERT_TRUE(a && b);
    auto third = connect(*client, to);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().kind, ErrorKind::transport) << third.error().to_string();
    EXPECT_EQ(third.error().code, kConnectionRefused);
    EXPECT_EQ(third.error().reason, k.reason);
    EXPECT_TRUE(third.error().remote);
    EXPECT_EQ(srv->stats().connections, 2u);
    EXPECT_EQ(srv->stats().refused, 1u);
  }
}

TEST_F(Bounds, AcceptQueueIsBounded) {
  ServerLimits limits;
  limits.accept_queue = 1;
  auto srv = server(limits);
  auto to = *srv->local_address();
  auto client = endpoint();
  auto first = connect(*client, to);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(eventually([&] { return srv->stats().accept_queue == 1; }));
  // Nobody accepts: the next finished handshake is turned away rather than queued.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto second = run<ConnResult>([&]() -> asio::awaitable<ConnResult> {
    auto c = co_await client->connect(to, client_config());
    if (!c) co_return c;
    co_return std::unexpected(co_await (*c)->closed());
  });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, kConnectionRefused) << second.error().to_string();
  EXPECT_EQ(second.error().reason, "the server is busy");
  EXPECT_EQ(srv->stats().accept_queue, 1u);
  auto taken = run<ConnResult>([&]() { return srv->accept(); });
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ((*taken)->remote_address(), (*first)->local_address());
}

// A newcomer that its peer closed while it waited in the accept queue stays there until accept()
// passes over it, but no longer counts as a connection once it retires.
TEST_F(Bounds, ANewcomerClosedInTheAcceptQueueNoLongerCountsOnceItRetires) {
  auto srv = server({});
  auto to = *srv->local_address();
  auto client = endpoint();
  auto held = connect(*client, to);
  ASSERT_TRUE(held.has_value()) << held.error().to_string();
  auto taken = run<ConnResult>([&]() { return srv->accept(); });
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  auto queued = connect(*client, to);
  ASSERT_TRUE(queued.has_value()) << queued.error().to_string();
  ASSERT_TRUE(eventually([&] { return srv->stats().accept_queue == 1; }));
  (*queued)->close(0, "gone");
  ASSERT_TRUE(eventually([&] { return srv->stats().connections == 1; })) << srv->stats().connections;
  const auto s = srv->stats();
  EXPECT_EQ(s.accept_queue, 1u);
  EXPECT_EQ(s.closing, 0u);
  client->close();
}

// A connection closed by the server counts, as closing, until its closing period ends. That
// period is three probe time-outs, some tens of milliseconds on loopback: the pool is held while
// it is looked at, so that a busy machine can't let it pass first. The client keeps its
// connection: one dropped is closed at once, and the server doesn't hand out a connection that the
// peer closed before it was accepted.
TEST_F(Bounds, AClosedConnectionCountsAsClosingUntilItRetires) {
  auto srv = server({});
  auto client = endpoint();
  auto c = connect(*client, *srv->local_address());
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  auto accepted = run<ConnResult>([&]() { return srv->accept(); });
  ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
  EXPECT_EQ(srv->stats().closing, 0u);
  {
    PoolHeld held(pool_, kPoolThreads);
    (*accepted)->close(0, "room");
    EXPECT_EQ(srv->stats().connections, 1u);
    EXPECT_EQ(srv->stats().closing, 1u);
  }
  EXPECT_TRUE(eventually([&] { return srv->stats().connections == 0; }));
  EXPECT_EQ(srv->stats().closing, 0u);
  client->close();
}

// Sockets bound in a network namespace of the test's own, whose loopback takes `addresses` (IPv6,
// each in its /64): loopback has no IPv6 network of several addresses otherwise. Made on a thread
// of its own; the sockets stay in the namespace after it ends. Empty when this machine can't make
// one.
std::vector<std::shared_ptr<UdpSocket>> sockets_in_a_namespace(const std::vector<const char*>& addresses,
                                                                std::string& why) {
  std::vector<std::shared_ptr<UdpSocket>> out;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = "can't make a network namespace";
      return;
    }
    std::string setup = "ip link set lo up";
    for (const char* a : addresses) setup += std::string(" && ip -6 addr add ") + a + "/64 dev lo nodad";
    if (std::system(setup.c_str()) != 0) {
      why = "can't set up the namespace's loopback";
      return;
    }
    for (const char* a : addresses) {
      auto s = UdpSocket::bind({*proto::IpAddr::parse(a), 0});
      if (!s) {
        why = std::string("can't bind ") + a;
        out.clear();
        return;
      }
      out.push_back(*s);
    }
  }).join();
  return out;
}

// The cap per address counts an IPv6 network's /64 as one address, as the relay's request budget
// does: one subscriber picks its addresses from its /64 at will.
TEST_F(Bounds, TheCapPerAddressCountsAnIpv6NetworkAsOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  std::string why;
  auto sockets = sockets_in_a_namespace(
      {"2001:db8:1:3::1", "2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:2:ffff::c", "2001:db8:1:3::9"}, why);
  if (sockets.empty()) GTEST_SKIP() << why;
  ServerLimits limits;
  limits.max_connections_per_address = 2;
  auto srv = server(limits, 10s, sockets[0]);
  auto to = *srv->local_address();
  std::vector<std::shared_ptr<Endpoint>> clients;
  for (std::size_t i = 1; i < sockets.size(); ++i) clients.push_back(endpoint(sockets[i]));
  // Kept: a dropped connection closes, and stops counting once its closing period ends.
  std::vector<ConnResult> kept;
  for (std::size_t i : {0, 1}) {
    kept.push_back(connect(*clients[i], to));
    ASSERT_TRUE(kept.back().has_value()) << kept.back().error().to_string();
  }
  auto third = connect(*clients[2], to);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().reason, "too many connections from this address");
  // The next network has a cap of its own.
  kept.push_back(connect(*clients[3], to));
  EXPECT_TRUE(kept.back().has_value()) << kept.back().error().to_string();
  EXPECT_EQ(srv->stats().connections, 3u);
  for (auto& c : clients) c->close();
  srv->close();
}

}  // namespace
}  // namespace tessary::link::quic
