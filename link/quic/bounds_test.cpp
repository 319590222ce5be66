// The server role's bounds against floods and hoarding clients, on loopback.

#include <gtest/gtest.h>


#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/testing/initials.h"
#include "link/testing/stalling_clients.h"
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

  ServerConfig server_config(ServerLimits limits, std::chrono::milliseconds handshake_timeout = 10s) const {
    ServerConfig sc;
    sc.identity = cert_.identity;
    sc.alpn = {kAlpn};
    sc.transport.handshake_timeout = handshake_timeout;
    sc.limits = limits;
    return sc;
  }
  std::shared_ptr<Endpoint> server(ServerLimits limits, std::chrono::milliseconds handshake_timeout = 10s,
                                   std::shared_ptr<UdpSocket> socket = *UdpSocket::bind(kLoopback)) {
    auto ep = endpoint(std::move(socket));
    EXPECT_TRUE(ep->listen(server_config(limits, handshake_timeout)).has_value());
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
  ConnResult connect(Endpoint& client, const Address& to, std::optional<ClientConfig> config = std::nullopt) {
    return run<ConnResult>([&]() { return client.connect(to, config ? *config : client_config()); });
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
// passes over it, but holds no slot once closed, and is forgotten once it retires.
TEST_F(Bounds, ANewcomerClosedInTheAcceptQueueHoldsNoSlot) {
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
  ASSERT_TRUE(eventually([&] { return srv->stats().connections == 1 && srv->stats().closing == 0; }))
      << srv->stats().connections << " connections, " << srv->stats().closing << " closing";
  const auto s = srv->stats();
  EXPECT_EQ(s.accept_queue, 1u);
  EXPECT_EQ(s.closing, 0u);
  client->close();
}

// A connection closed by the server is kept, as closing, until its closing period ends (three
// probe time-outs, some tens of milliseconds on loopback), to answer late packets with its close;
// it holds no slot meanwhile, and past the bound on closing ones the oldest is forgotten at once.
// The pool is held while this is looked at, so that a busy machine can't let the period pass
// first; the newcomer is a genuine client Initial fed in meanwhile. The clients keep their
// connections: one dropped is closed at once, and the server doesn't hand out a connection that
// the peer closed before it was accepted.
TEST_F(Bounds, ClosedConnectionsHoldNoSlotAndAreBounded) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.max_closing = 1;
  auto srv = server(limits);
  auto newcomer = testing::capture_initials(pool_, client_config(), 1);
  ASSERT_EQ(newcomer.size(), 1u);
  auto client = endpoint();
  std::vector<ConnResult> clients, accepted;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(connect(*client, *srv->local_address()));
    ASSERT_TRUE(clients.back().has_value()) << clients.back().error().to_string();
    accepted.push_back(run<ConnResult>([&]() { return srv->accept(); }));
    ASSERT_TRUE(accepted.back().has_value()) << accepted.back().error().to_string();
  }
  {
    PoolHeld held(pool_, kPoolThreads);
    (*accepted[0])->close(0, "room");
    EXPECT_EQ(srv->stats().connections, 1u);
    EXPECT_EQ(srv->stats().closing, 1u);
    (*accepted[1])->close(0, "room");
    EXPECT_EQ(srv->stats().connections, 0u);
    EXPECT_EQ(srv->stats().closing, 1u) << "the older closing connection is forgotten at once";
    // Both still closing would have filled the cap of two.
    srv->inject_packet(newcomer[0], {proto::IpAddr::v4(127, 0, 0, 2), 4433});
    EXPECT_EQ(srv->stats().handshakes, 1u);
    EXPECT_EQ(srv->stats().refused, 0u);
  }
  EXPECT_TRUE(eventually([&] { return srv->stats().closing == 0; }));
  client->close();
}

// Clients from a few addresses that prove their address and then never answer hold the slots
// until their handshake time-out; a newcomer from another address comes in in place of the oldest
// handshake of the address holding most, as long as its own holds at least two fewer: one fewer
// would only swap the two. Open connections give nothing up. No grace here: the stalled ones may
// give their slots up at once (the grace is the next test's).
TEST_F(Bounds, StalledHandshakesGiveTheirSlotsToNewcomersOfAddressesHoldingFewer) {
  struct Case {
    const char* what;
    std::size_t first, second;  // stalled handshakes from 127.1.0.1 and 127.1.0.2
  };
  for (const auto& k : {Case{"the newcomers' address ends one fewer than the most", 5, 1},
                        Case{"the newcomers' address ends holding as many as the most", 3, 3}}) {
    SCOPED_TRACE(k.what);
    ServerLimits limits;
    limits.max_connections = 6;
    limits.retry_above = 0;  // every client proves its address first
    limits.handshake_grace = 0ms;
    auto srv = server(limits, 30s);
    const auto to = *srv->local_address();
    testing::StallingClients first(pool_.get_executor(), client_config(), to, proto::IpAddr::v4(127, 1, 0, 1));
    testing::StallingClients second(pool_.get_executor(), client_config(), to, proto::IpAddr::v4(127, 1, 0, 2));
    for (std::size_t i = 0; i < k.first; ++i) first.start(30s);
    for (std::size_t i = 0; i < k.second; ++i) second.start(30s);
    ASSERT_TRUE(eventually([&] { return srv->stats().handshakes == 6; })) << srv->stats().handshakes;
    EXPECT_EQ(first.proven() + second.proven(), 6u);

    // From 127.0.0.1: in, taking a slot from the address holding most; in again (its address
    // holds one, the most three or four); then refused.
    auto client = endpoint();
    std::vector<ConnResult> kept;
    for (int i = 0; i < 2; ++i) {
      kept.push_back(connect(*client, to));
      ASSERT_TRUE(kept.back().has_value()) << i << ": " << kept.back().error().to_string();
    }
    auto third = connect(*client, to);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().reason, "too many connections");
    const auto st = srv->stats();
    EXPECT_EQ(st.connections, 6u);
    EXPECT_EQ(st.handshakes, 4u);
    EXPECT_EQ(st.given_up, 2u);
    EXPECT_EQ(st.refused_full, 1u);
    client->close();
    srv->close();
  }
}

// Handshakes whose clients never proved their address (their source may be forged) fill the
// slots: a further such client is asked to prove its address rather than refused. One that has
// proven it is put off once (its Initial dropped, so that it comes back) while they are younger
// than the grace, and refused when it comes back to a door as full; once they have run for the
// grace, it comes in in place of the oldest. The grace is an hour, then none, so that neither
// phase hangs on the machine's speed.
TEST_F(Bounds, UnprovenHandshakesGiveWayToAClientThatProvesItsAddressOnceTheyHaveRunAWhile) {
  ServerLimits limits;
  limits.max_connections = 4;
  limits.handshake_grace = std::chrono::hours(1);
  auto srv = server(limits, 30s);
  const auto to = *srv->local_address();
  auto initials = testing::capture_initials(pool_, client_config(), 6);
  ASSERT_EQ(initials.size(), 6u);
  auto forger = *UdpSocket::bind({proto::IpAddr::v4(127, 1, 0, 1), 0});
  for (const auto& initial : initials) ASSERT_TRUE(forger->send_to(initial, to));
  ASSERT_TRUE(eventually([&] { return srv->stats().retries_sent == 2; })) << srv->stats().retries_sent;
  EXPECT_EQ(srv->stats().unproven, 4u);

  auto client = endpoint();
  auto put_off = connect(*client, to);
  ASSERT_FALSE(put_off.has_value());
  EXPECT_EQ(put_off.error().reason, "too many connections") << put_off.error().to_string();
  auto st = srv->stats();
  EXPECT_EQ(st.put_off, 1u);
  EXPECT_EQ(st.refused_full, 1u);
  EXPECT_EQ(st.given_up, 0u);
  EXPECT_EQ(st.unproven, 4u);

  limits.handshake_grace = 0ms;
  ASSERT_TRUE(srv->listen(server_config(limits, 30s)).has_value());
  auto c = connect(*client, to);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  st = srv->stats();
  EXPECT_EQ(st.connections, 4u);
  EXPECT_EQ(st.unproven, 3u);
  EXPECT_EQ(st.given_up, 1u);
  EXPECT_EQ(st.refused, 1u);
  client->close();
}

// Sockets bound in a network namespace of the test's own, whose loopback takes `addresses` (IPv6,
// each in its /64): loopback has no IPv6 addresses but ::1 otherwise. Made on a thread of its own;
// the sockets stay in the namespace after it ends. Empty when this machine can't make one.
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

// The cap per address counts an IPv6 site's /48 as one address: a site picks its networks and
// their addresses at will.
TEST_F(Bounds, TheCapPerAddressCountsAnIpv6SiteAsOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  std::string why;
  auto sockets = sockets_in_a_namespace(
      {"2001:db8:1:3::1", "2001:db8:1:2::a", "2001:db8:1:ff00::b", "2001:db8:1:2:ffff::c", "2001:db8:2::9"}, why);
  if (sockets.empty()) GTEST_SKIP() << why;
  ServerLimits limits;
  limits.max_connections_per_address = 2;
  auto srv = server(limits, 10s, sockets[0]);
  auto to = *srv->local_address();
  std::vector<std::shared_ptr<Endpoint>> clients;
  for (std::size_t i = 1; i < sockets.size(); ++i) clients.push_back(endpoint(sockets[i]));
  // Kept: a dropped connection closes, and no longer counts.
  std::vector<ConnResult> kept;
  for (std::size_t i : {0, 1}) {
    kept.push_back(connect(*clients[i], to));
    ASSERT_TRUE(kept.back().has_value()) << kept.back().error().to_string();
  }
  auto third = connect(*clients[2], to);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().reason, "too many connections from this address");
  // The next site has a cap of its own.
  kept.push_back(connect(*clients[3], to));
  EXPECT_TRUE(kept.back().has_value()) << kept.back().error().to_string();
  EXPECT_EQ(srv->stats().connections, 3u);
  for (auto& c : clients) c->close();
  srv->close();
}

}  // namespace
}  // namespace tessary::link::quic
