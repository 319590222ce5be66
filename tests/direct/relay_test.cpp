// A host session's direct path through a real tessary-relay on loopback: what the host's socket
// does with connection attempts from anyone, and the offer rounds against the scripted
// controller when its answers are changed, dropped or its direct connection closed.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "link/host/runner.h"
#include "link/quic/endpoint.h"
#include "link/testing/memory_quic.h"
#include "link/transport/direct.h"
#include "link/transport/relay_connection.h"
#include "tests/relay/relay_process.h"
#include "tests/session/controller.h"
#include "tests/session/log_capture.h"
#include "tests/session/test_host.h"

namespace tessary::link {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;
using tessary::testing::RelayProcess;
using tessary::testing::SessionController;
using tessary::testing::SessionLogs;
using Conn = std::shared_ptr<quic::Connection>;
using Clock = std::chrono::steady_clock;

constexpr const char* kUnexpected = "a direct connection isn't expected by any session";
constexpr const char* kGaveUp = "no direct path (symmetric NAT or a firewall?), staying on the relay";

// A stranger's QUIC client on its own loopback socket, presenting a direct certificate of its own
// and taking any server certificate: all it can know is the host's address.
struct Stranger {
  explicit Stranger(rt::Runtime& rt)
      : ep(*quic::Endpoint::create(rt.executor(), *quic::UdpSocket::bind({proto::IpAddr::v4(127, 0, 0, 1), 0}))) {}
  ~Stranger() { ep->close(); }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

  std::future<quic::QResult<Conn>> knock(rt::Runtime& rt, const proto::SocketAddr& host) {
    quic::ClientConfig cc;
    cc.server_name = kDirectCertName;
    cc.alpn = {kDirectAlpn};
    cc.verify = [](const quic::PeerCertificate&) { return true; };
    cc.identity = generate_direct_cert()->identity;
    cc.transport = quic_transport_config();
    return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), ep->connect(host, std::move(cc)),
                                 boost::asio::use_future);
  }

  std::shared_ptr<quic::Endpoint> ep;
};

bool refused(const quic::QResult<Conn>& r) {
  return !r && r.error().kind == quic::ErrorKind::transport && r.error().code == quic::kConnectionRefused;
}

class DirectThroughRelay : public ::testing::Test, public tessary::testing::TestHost {
 protected:
  DirectThroughRelay() {
    if (std::getenv("TESSARY_LOG")) log::init_cli_logging();
    use_relay(relay_.address(), relay_.fingerprint());
  }
  ~DirectThroughRelay() override { stop(); }

  std::unique_ptr<SessionController> session(SessionController::Options o) {
    auto c = std::make_unique<SessionController>(rt, relay_.address(), relay_.fingerprint(), std::move(o));
    EXPECT_TRUE(c->connect(wait_code()));
    EXPECT_TRUE(c->handshake().verdict);
    return c;
  }
  // A controller that answers offers, its own route probes at loopback.
  static SessionController::Options answering() {
    SessionController::Options o;
    o.direct = tessary::testing::loopback_probe_targets();
    o.direct_connect = 2s;
    return o;
  }
  // The session still works over the relay: a ping comes back.
  static void expect_relay_alive(SessionController& c) {
    auto before = c.pongs();
    c.ping(7);
    EXPECT_TRUE(eventually([&] { return c.pongs() > before; }));
  }

  RelayProcess relay_;
};

TEST_F(DirectThroughRelay, AttemptsAreJudgedBeforeTheirHandshake) {
  SessionLogs logs;
  in.direct.timings.answer_wait = 1500ms;
  in.direct.timings.retry_delays = {3s, 100ms};
  in.direct.timings.handler_deadline = 1s;
  start();
  auto c = session({});  // never answers
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Direct>());
  auto host = c->messages_of<proto::HostMsg::Direct>()[0].offer.addrs.at(0);  // as the relay sees it

  // A round waits: eight strangers get their handshake and hold every handler, a ninth is refused.
  std::vector<std::unique_ptr<Stranger>> strangers;
  std::vector<std::future<quic::QResult<Conn>>> knocks;
  for (int i = 0; i < 9; ++i) {
    strangers.push_back(std::make_unique<Stranger>(rt));
    knocks.push_back(strangers.back()->knock(rt, host));
  }
  std::vector<Conn> held;
  int turned_away = 0;
  for (auto& k : knocks) {
    ASSERT_EQ(k.wait_for(10s), std::future_status::ready);
    auto r = k.get();
    if (r) held.push_back(*r);
    else if (refused(r)) ++turned_away;
    else ADD_FAILURE() << r.error().to_string();
  }
  EXPECT_EQ(held.size(), kDirectHandlers);
  EXPECT_EQ(turned_away, 1);
  // Their certificates were announced by no controller: each handler lets go at its deadline.
  ASSERT_TRUE(eventually([&] { return logs.count(kUnexpected) == kDirectHandlers; })) << logs.text();
  for (auto& h : held) EXPECT_TRUE(eventually([&] { return h->close_reason().has_value(); }));

  // Between rounds nobody waits: refused at once, and no handler ever hears of it.
  ASSERT_TRUE(eventually([&] { return logs.has("no direct path this round"); })) << logs.text();
  Stranger late(rt);
  auto knocked = late.knock(rt, host);
  ASSERT_EQ(knocked.wait_for(10s), std::future_status::ready);
  auto r = knocked.get();
  EXPECT_TRUE(refused(r)) << (r ? "admitted" : r.error().to_string());
  std::this_thread::sleep_for(in.direct.timings.handler_deadline + 300ms);
  EXPECT_EQ(logs.count(kUnexpected), kDirectHandlers) << logs.text();
  EXPECT_EQ(logs.count("refused a direct connection"), 0u) << logs.text();
  expect_relay_alive(*c);
}

// Video moves to the direct path on the first tick after the third direct echo, without the 2 s
// a later return needs; the relay's probes go unanswered, so its figure is left out of the line.
TEST_F(DirectThroughRelay, MediaMovesToTheDirectPathAtOnceAfterThreeEchoes) {
  SessionLogs logs;
  start();
  auto c = std::make_unique<SessionController>(rt, relay_.address(), relay_.fingerprint(), answering());
  c->mute_echoes(MediaPath::Relay, true);
  ASSERT_TRUE(c->connect(wait_code()));
  ASSERT_TRUE(c->handshake().verdict);
  constexpr const char* kSwitch = "video and audio switch paths";
  ASSERT_TRUE(eventually([&] { return logs.has(kSwitch); })) << logs.text();
  auto switched = Clock::now();
  auto echoes = c->direct_echoes();
  ASSERT_GE(echoes.size(), 3u);
  EXPECT_LT(switched - echoes[2], 2s) << "the first switch waited as a later one does";

  auto text = logs.text();
  auto at = text.find(kSwitch);
  auto line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find("to=Direct"), std::string::npos) << line;
  EXPECT_NE(line.find("lost=false"), std::string::npos) << line;
  EXPECT_NE(line.find("direct_ms="), std::string::npos) << line;
  EXPECT_EQ(line.find("relay_ms"), std::string::npos) << line;
  EXPECT_TRUE(eventually([&] { return c->direct_video_records() > 0; })) << logs.text();
}

// An offer that reaches the controller while its direct path is up takes that path down first
// ("closed"); the host hears the close and offers a fresh round, which connects again.
TEST_F(DirectThroughRelay, AnOfferWhileEstablishedClosesThePath) {
  SessionLogs logs;
  start();
  auto c = session(answering());
  ASSERT_TRUE(eventually([&] { return logs.count("direct path established") == 2; })) << logs.text();
  // The host says "established" before it opens its own lane; a close before that lane is open
  // fails the round instead. Its probes come this way once the path is installed.
  ASSERT_TRUE(eventually([&] { return !c->direct_echoes().empty(); })) << logs.text();
  auto first = c->messages_of<proto::HostMsg::Direct>().at(0).offer;
  auto path = c->paths().current_path();
  ASSERT_TRUE(path);

  ASSERT_TRUE(c->offer(first));  // the host's own offer once more, as if a new round had begun
  ASSERT_TRUE(eventually([&] { return logs.has("direct path closed: connection closed by the peer (code 0): closed"); }))
      << logs.text();
  EXPECT_TRUE(path->close_reason().has_value());
  // The host's next round brings the path back.
  ASSERT_TRUE(eventually([&] { return logs.count("direct path established") == 4; })) << logs.text();
  EXPECT_EQ(c->messages_of<proto::HostMsg::Direct>().back().offer.round, 2u);
  expect_relay_alive(*c);
}

// Offers the controller sees changed on the way: each is answered, no path comes of it, and the
// session goes on over the relay.
TEST_F(DirectThroughRelay, OffersThatLeadNowhereAreAnsweredAndTheSessionStaysOnTheRelay) {
  struct Case {
    const char* name;
    std::function<void(proto::DirectOffer&)> change;
    const char* why;  // the controller's reason for the failed round
  };
  const Case cases[] = {
      {"another host certificate", [](proto::DirectOffer& o) { o.cert[0] ^= 1; },
       "no direct path this round: the direct peer isn't this session's host"},
      {"no usable address", [](proto::DirectOffer& o) { o.addrs.clear(); },
       "no direct path this round: the host has no usable address"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SessionLogs logs;
    start();
    auto o = answering();
    o.offer_filter = [&k](proto::DirectOffer& offer) {
      k.change(offer);
      return true;
    };
    auto c = session(o);
    ASSERT_TRUE(eventually([&] { return logs.has(k.why); })) << logs.text();
    // The host had the answer: it registered the controller's certificate and punched.
    ASSERT_TRUE(eventually([&] { return logs.has("punching"); })) << logs.text();
    EXPECT_FALSE(c->paths().current_path());
    EXPECT_FALSE(logs.has("direct path established"));
    expect_relay_alive(*c);
    c.reset();
    stop();
  }
}

// Rounds fail, one succeeds, its path closes, and the rounds after it count their failures
// afresh: three more before the give-up.
TEST_F(DirectThroughRelay, FailedRoundsWaitTheirDelaysAndAClosedPathStartsAFreshRound) {
  SessionLogs logs;
  auto& t = in.direct.timings;
  t.answer_wait = 1000ms;  // an answer is late on a loaded machine; dropped ones wait it out
  t.retry_delays = {200ms, 1000ms};
  t.after_close = 2s;
  start();
  std::mutex m;
  std::map<std::uint32_t, Clock::time_point> seen;  // when each round's offer arrived
  auto o = answering();
  o.offer_filter = [&](proto::DirectOffer& offer) {
    std::lock_guard lock(m);
    seen.emplace(offer.round, Clock::now());
    return offer.round == 2;  // only the second round is answered
  };
  auto c = session(o);
  // Both ends have the path: the host has opened its lane once video comes that way.
  ASSERT_TRUE(eventually([&] { return c->direct_video_records() > 0; })) << logs.text();
  ASSERT_TRUE(c->paths().current_path());
  EXPECT_EQ(logs.count("no direct path this round"), 1u) << logs.text();
  auto closed_at = Clock::now();
  c->paths().current_path()->close(0, "test");
  ASSERT_TRUE(eventually([&] { return logs.has(kGaveUp); })) << logs.text();

  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 5u) << logs.text();
  for (std::uint32_t r = 1; r <= 5; ++r) EXPECT_TRUE(seen.contains(r)) << r;
  // Arrival times are a little later than the sends; the first of a pair may be late by this.
  const auto slack = 150ms;
  EXPECT_GE(seen[2] - seen[1], t.answer_wait + t.retry_delays[0] - slack);
  EXPECT_GE(seen[3] - closed_at, t.after_close) << logs.text();
  EXPECT_GE(seen[4] - seen[3], t.answer_wait + t.retry_delays[0] - slack);
  EXPECT_GE(seen[5] - seen[4], t.answer_wait + t.retry_delays[1] - slack);
  // Rounds 1, 3 and 4 failed quietly; round 5 was the third failure in a row after the close.
  EXPECT_EQ(logs.count("no direct path this round"), 3u) << logs.text();
  EXPECT_EQ(logs.count(kGaveUp), 1u);
  EXPECT_TRUE(logs.has("direct path closed: connection closed by the peer (code 0): test")) << logs.text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c->messages_of<proto::HostMsg::Direct>().size(), 5u);
  expect_relay_alive(*c);
}

}  // namespace
}  // namespace tessary::link
