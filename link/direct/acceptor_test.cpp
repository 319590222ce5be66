// The host's acceptor over the in-memory attempt double: who gets in, when, and to which session.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "base/rt/timeout.h"
#include "link/direct/host.h"
#include "link/direct/testing.h"
#include "link/quic/endpoint.h"
#include "link/testing/memory_quic.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::eventually;
using Conn = std::shared_ptr<quic::Connection>;

// How long a handler waits for a session to claim its connection. It has to outlast the 50 ms
// pauses below and the arrival of nine connections, yet be short enough to wait out.
constexpr auto kDeadline = 300ms;

// Runs the real accept loop over in-memory connections. Tests make connections arrive, register
// fingerprints on host_, and judge the outcome by close reasons and log lines.
class Acceptor : public ::testing::Test {
 protected:
  void SetUp() override {
    attempts_ = std::make_shared<quic::MemoryAttempts>(runtime_.executor());
    DirectHostTimings t;
    t.handler_deadline = kDeadline;
    auto relay = quic::memory_pair(runtime_.executor()).first;
    host_ = std::make_shared<DirectHost>(Fingerprint{}, attempts_,
                                         *quic::UdpSocket::bind({proto::IpAddr::v4(127, 0, 0, 1), 0}), relay, t);
    // Completion sets ended_ through this, so the fixture has to outlive the loop; TearDown()
    // waits for the flag after closing the attempts. It is atomic because a runtime thread sets it
    // while the test thread reads it.
    asio::co_spawn(asio::make_strand(runtime_.executor()), accept_direct(host_), [this](std::exception_ptr) { ended_ = true; });
  }
  void TearDown() override {
    attempts_->close();
    EXPECT_TRUE(eventually([&] { return ended_.load(); }));
  }
  // A controller presenting certificate `n` (or none for 0).
  Conn arrive(std::uint8_t n) {
    quic::MemoryOptions o;
    if (n) o.client_certificate = quic::Bytes(16, n);
    return attempts_->arrive(o);
  }
  // Hashes the same 16 bytes that arrive(n) presents, so expect(fp(1)) matches a connection from
  // arrive(1).
  static Fingerprint fp(std::uint8_t n) { return quic::certificate_fingerprint(quic::Bytes(16, n)); }
  // True for a refusal at the transport level, which tells it apart from a connection that was
  // admitted and closed later by its handler.
  static bool refused(const Conn& c) {
    auto r = c->close_reason();
    return r && r->kind == quic::ErrorKind::transport && r->code == quic::kConnectionRefused;
  }

  testing::LogLines log_;
  rt::Runtime runtime_;
  std::shared_ptr<quic::MemoryAttempts> attempts_;
  std::shared_ptr<DirectHost> host_;
  std::atomic<bool> ended_ = false;
};

TEST_F(Acceptor, RefusesAtOnceWhileNoRoundWaits) {
  auto c = arrive(1);
  ASSERT_TRUE(eventually([&] { return refused(c); }));
  // Waits past the deadline, because a handler started by mistake would have logged its giving up
  // by then.
  std::this_thread::sleep_for(kDeadline + 100ms);
  EXPECT_FALSE(log_.has("direct connection")) << "no handler ran:\n" << log_.text();
}

TEST_F(Acceptor, EightHandlersAtOnceThenRefusesUntilOneEnds) {
  // Holding this guard makes a round count as waiting; without it even the first connection would
  // be refused.
  auto waiting = host_->take_waiting();
  std::vector<Conn> held;
  for (std::uint8_t i = 1; i <= 8; ++i) held.push_back(arrive(i));
  auto ninth = arrive(9);
  ASSERT_TRUE(eventually([&] { return refused(ninth); }));
  // Has to run before the first handler's deadline, while all eight connections are still open.
  for (auto& c : held) EXPECT_FALSE(c->close_reason());
  // Nobody registers them: each handler gives up at its deadline and closes its connection.
  ASSERT_TRUE(eventually([&] { return log_.count("a direct connection isn't expected by any session") == 8; }))
      << log_.text();
  for (auto& c : held) EXPECT_TRUE(eventually([&] { return c->close_reason().has_value(); }));
  auto tenth = arrive(10);
  // Much shorter than the deadline, so a connection still open now was admitted and hasn't timed
  // out.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(tenth->close_reason()) << "admitted once handlers were free";
}

TEST_F(Acceptor, HandsTheConnectionToTheSessionThatRegisteredItsCertificate) {
  auto waiting = host_->take_waiting();
  auto early = arrive(1);  // before the session has its controller's answer
  // Lets the handler start waiting before the fingerprint is registered, well inside its 300 ms.
  std::this_thread::sleep_for(50ms);
  auto [tx, rx] = rt::channel<Conn>(1);
  auto expect = host_->expect(fp(1), tx);
  // Drops the test's own sender, so that it doesn't keep the channel open if the registration goes
  // away.
  tx = {};
  auto got = rt::testing::run_on(runtime_, rx.recv());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->peer_fingerprint(), fp(1));

  // The session let go of its receiving end while its registration still stands.
  rx = {};
  auto second = arrive(1);
  auto none = arrive(0);
  ASSERT_TRUE(eventually([&] { return log_.has("refused a direct connection: the session ended"); })) << log_.text();
  ASSERT_TRUE(eventually([&] { return log_.has("refused a direct connection: no client certificate"); }));
  EXPECT_TRUE(eventually([&] { return second->close_reason().has_value() && none->close_reason().has_value(); }));
  // The connection already handed over is untouched by the end of its receiver and by the later
  // refusals.
  EXPECT_FALSE(early->close_reason());
}

TEST(DirectServer, ACertificateTlsWontTakeIsABadDirectCertificate) {
  rt::Runtime runtime;
  auto ep = *quic::Endpoint::create(runtime.executor(), *quic::UdpSocket::bind({proto::IpAddr::v4(127, 0, 0, 1), 0}));
  // Filler bytes that are neither a certificate nor a key, so the TLS setup has to reject them.
  DirectCert broken{quic::Identity{quic::Bytes(40, 1), quic::Bytes(40, 2)}, Fingerprint{}};
  auto st = install_direct_server(*ep, broken);
  ASSERT_FALSE(st);
  // rfind() from position 0 can match only at the start, so this checks the prefix and leaves the
  // TLS library's wording open.
  EXPECT_EQ(st.error().to_string().rfind("bad direct path certificate: ", 0), 0u) << st.error().to_string();
  // The same endpoint takes a good certificate afterwards, so a failed install doesn't spoil it.
  EXPECT_TRUE(install_direct_server(*ep, *generate_direct_cert()));
  ep->close();
}

TEST_F(Acceptor, GuardsRestoreTheState) {
  {
    auto w1 = host_->take_waiting();
    auto w2 = host_->take_waiting();
    EXPECT_EQ(host_->waiting(), 2u);
    auto [tx, rx] = rt::channel<Conn>(1);
    auto e = host_->expect(fp(3), std::move(tx));
    EXPECT_TRUE(host_->awaited(fp(3)));
    // A newer registration of the same fingerprint replaces (and closes) the older one.
    auto [tx2, rx2] = rt::channel<Conn>(1);
    auto e2 = host_->expect(fp(3), std::move(tx2));
    EXPECT_TRUE(rx.is_closed());
  }
  // Both registration guards are gone here, the newer one first, and neither may leave the
  // fingerprint awaited.
  EXPECT_EQ(host_->waiting(), 0u);
  EXPECT_FALSE(host_->awaited(fp(3)));
}

}  // namespace
}  // namespace tessary::link
