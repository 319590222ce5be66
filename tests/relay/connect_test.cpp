// connect_server against a real tessary-relay on loopback: certificate trust, version rules,
// time-outs and racing over several addresses.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/ip/udp.hpp>

#include "link/quic/endpoint.h"
#include "link/transport/relay_connection.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_process.h"

namespace tessary::link {
namespace {

using testing::Io;
using testing::RelayProcess;
using proto::ProblemKind;
using namespace std::chrono_literals;

RelaySettings settings_for(const RelayProcess& r, CertTrust trust) {
  return {r.address(), "test-machine", "Debian 12", std::move(trust)};
}

struct Outcome {
  std::expected<RelayConnection, ConnectFailure> result;
  bool mismatch = false;
  proto::Problem problem() const { return connect_problem(result.error(), mismatch); }
  std::string text() const { return result ? "connected" : result.error().error.to_string(); }
};

Outcome connect(Io& io, const RelaySettings& s, RelayTimers timers = {}, std::vector<quic::Address> candidates = {}) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto r = candidates.empty() ? io.run(connect_server(Role::Controller, s, flag, {}, timers))
                              : io.run(connect_server_to(Role::Controller, s, candidates, flag, {}, timers));
  return {std::move(r), flag->load()};
}

quic::Address loopback(std::uint16_t port) { return {proto::IpAddr::v4(127, 0, 0, 1), port}; }

TEST(RelayConnect, PinnedFingerprintAcceptedWrongOneRefused) {
  Io io;
  RelayProcess relay;
  auto ok = connect(io, settings_for(relay, CertTrust::fixed_to(relay.fingerprint())));
  ASSERT_TRUE(ok.result) << ok.text();
  EXPECT_EQ(ok.result->version, 9);
  EXPECT_EQ(ok.result->features, 0u);
  EXPECT_FALSE(ok.mismatch);
  EXPECT_EQ(ok.result->connection->alpn(), "tessary/1");

  Fingerprint wrong = relay.fingerprint();
  wrong[31] ^= 1;
  auto bad = connect(io, settings_for(relay, CertTrust::fixed_to(wrong)));
  ASSERT_FALSE(bad.result);
  EXPECT_TRUE(bad.mismatch);
  EXPECT_EQ(bad.problem().kind(), ProblemKind::CertMismatch);
  EXPECT_EQ(bad.text(), "can't connect to " + relay.address() + ": server certificate fingerprint mismatch");

  // A setting that doesn't parse pins nothing that any certificate could match.
  auto refused = connect(io, settings_for(relay, CertTrust::refused()));
  EXPECT_EQ(refused.problem().kind(), ProblemKind::CertMismatch);
}

TEST(RelayConnect, FirstUseRemembersThenRefusesAChangedCertificate) {
  Io io;
  auto store = std::make_shared<TrustStore>();
  std::uint16_t port;
  Fingerprint first;
  {
    // A relay that never answers the hello: its certificate is not remembered.
    RelayProcess silent({"--hello-withhold"});
    auto r = connect(io, settings_for(silent, CertTrust::first_use(store)), {8000ms, 250ms, 300ms});
    EXPECT_EQ(r.text(), "server handshake timed out");
    EXPECT_EQ(store->lookup(silent.address()), std::nullopt);
  }
  {
    // An incompatible answer still proves the relay holds the certificate: remembered.
    RelayProcess relay({"--hello-chosen", "none"});
    port = relay.port();
    first = relay.fingerprint();
    auto r = connect(io, settings_for(relay, CertTrust::first_use(store)));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.problem().kind(), ProblemKind::Incompatible);
    EXPECT_EQ(store->lookup(relay.address()), first);
  }
  {
    // Same address, new certificate.
    RelayProcess changed({}, "127.0.0.1:" + std::to_string(port));
    ASSERT_NE(changed.fingerprint(), first);
    auto r = connect(io, settings_for(changed, CertTrust::first_use(store)));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.problem().kind(), ProblemKind::CertMismatch);
    EXPECT_EQ(store->lookup(changed.address()), first);
    // The same relay written another way is another relay: trusted on first use.
    RelaySettings other = settings_for(changed, CertTrust::first_use(store));
    other.server = "[::ffff:127.0.0.1]:" + std::to_string(port);
    auto again = connect(io, other);
    EXPECT_TRUE(again.result) << again.text();
    EXPECT_EQ(store->lookup(other.server), changed.fingerprint());
  }
}

TEST(RelayConnect, VersionRules) {
  Io io;
  struct Case {
    std::vector<std::string> args;
    std::optional<std::pair<int, int>> incompatible;  // server, client
    std::string error;
  };
  const Case cases[] = {
      {{"--hello-versions", "10:12", "--hello-chosen", "none"}, std::pair{10, 9}, ""},
      {{"--hello-versions", "7:8", "--hello-chosen", "none"}, std::pair{8, 9}, ""},
      {{"--hello-versions", "9:10", "--hello-chosen", "10"}, std::nullopt,
       "the server chose signal version 10, which we can't speak"},
      {{"--hello-features", "3"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    RelayProcess relay(c.args);
    auto r = connect(io, settings_for(relay, CertTrust::fixed_to(relay.fingerprint())));
    if (c.incompatible) {
      ASSERT_FALSE(r.result);
      auto p = r.problem();
      EXPECT_EQ(p.kind(), ProblemKind::Incompatible);
      EXPECT_EQ(p.server(), c.incompatible->first);
      EXPECT_EQ(p.client(), c.incompatible->second);
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.text(), c.error);
      EXPECT_EQ(r.problem().kind(), ProblemKind::ServerUnreachable);
    } else {
      ASSERT_TRUE(r.result) << r.text();
      EXPECT_EQ(r.result->features, 1u);  // only the bits we share
    }
  }
}

TEST(RelayConnect, AnswersThatAreNoHello) {
  Io io;
  struct Case {
    const char* raw;
    std::string starts;
  };
  const Case cases[] = {
      {"080000008204811a0001e240", "unexpected answer from the server: "},  // a ServerMsg instead
      {"03000000a1000a", "unexpected answer from the server: "},            // no highest version
      {"01000100", "message too large: 65537 bytes"},                       // over the 65536 limit
      {"0500000001", "io: early eof"},                                      // ends inside the body
      {"a100", "io: unexpected end of file"},                               // ends inside the prefix
      {"", "the server closed the connection during the handshake"},
  };
  for (const auto& c : cases) {
    RelayProcess relay({"--hello-raw", c.raw});
    auto r = connect(io, settings_for(relay, CertTrust::fixed_to(relay.fingerprint())), {8000ms, 250ms, 2000ms});
    ASSERT_FALSE(r.result) << c.raw;
    EXPECT_EQ(r.text().rfind(c.starts, 0), 0u) << c.raw << ": " << r.text();
  }
}

TEST(RelayConnect, SilentRelayTimesOut) {
  Io io;
  RelayProcess relay({"--hello-withhold"});
  auto r = connect(io, settings_for(relay, CertTrust::fixed_to(relay.fingerprint())), {8000ms, 250ms, 400ms});
  EXPECT_EQ(r.text(), "server handshake timed out");

  // An address where nothing answers at all: the overall deadline, with no attempt error.
  auto sock = quic::UdpSocket::bind(loopback(0));
  ASSERT_TRUE(sock);
  auto silent = loopback((*sock)->local_address()->port);
  RelaySettings s = settings_for(relay, CertTrust::fixed_to(relay.fingerprint()));
  auto t = connect(io, s, {500ms, 250ms, 8000ms}, {silent});
  EXPECT_EQ(t.text(), "timed out connecting to " + s.server);
}

TEST(RelayConnect, RacesAddressesWithStagger) {
  Io io;
  RelayProcess relay;
  auto sock = quic::UdpSocket::bind(loopback(0));
  ASSERT_TRUE(sock);
  auto silent = loopback((*sock)->local_address()->port);
  RelaySettings s = settings_for(relay, CertTrust::fixed_to(relay.fingerprint()));

  // The silent address first: the relay is tried one stagger later and wins. Shown by outcomes,
  // not by the clock: with a stagger longer than the whole attempt the relay is never tried.
  auto r = connect(io, s, {8000ms, 300ms, 8000ms}, {silent, loopback(relay.port())});
  ASSERT_TRUE(r.result) << r.text();
  EXPECT_EQ(r.result->connection->remote_address(), loopback(relay.port()));
  auto waited = connect(io, s, {500ms, 60000ms, 8000ms}, {silent, loopback(relay.port())});
  EXPECT_EQ(waited.text(), "timed out connecting to " + s.server);

  // A failing address doesn't wait for the stagger: the next one starts at once, and when all
  // have failed the last error ends the call. The stagger and the deadline are both a minute, so
  // only that order of events gives these outcomes.
  RelayProcess other;
  s.trust = CertTrust::fixed_to(other.fingerprint());
  auto next = connect(io, s, {60000ms, 60000ms, 8000ms}, {loopback(relay.port()), loopback(other.port())});
  ASSERT_TRUE(next.result) << next.text();
  EXPECT_EQ(next.result->connection->remote_address(), loopback(other.port()));
  Fingerprint wrong{};
  s.trust = CertTrust::fixed_to(wrong);
  auto f = connect(io, s, {60000ms, 60000ms, 8000ms}, {loopback(relay.port()), loopback(relay.port())});
  ASSERT_FALSE(f.result);
  EXPECT_EQ(f.problem().kind(), ProblemKind::CertMismatch);
}

TEST(RelayConnect, ResolutionAndCandidateOrder) {
  Io io;
  RelaySettings s{"127.0.0.1", "m", "os", CertTrust::refused()};
  auto r = connect(io, s);
  EXPECT_EQ(r.text(), "can't resolve 127.0.0.1: missing port in address");
  EXPECT_EQ(r.problem().kind(), ProblemKind::ServerUnreachable);
  EXPECT_EQ(r.problem().detail(), "can't resolve 127.0.0.1: missing port in address");

  EXPECT_EQ(relay_server_name("127.0.0.1:443"), "tessary");
  EXPECT_EQ(relay_server_name("[::1]:443"), "tessary");
  EXPECT_EQ(relay_server_name("relay.example.net:443"), "relay.example.net");

  auto a = [](const char* ip, std::uint16_t port) { return quic::Address{*proto::IpAddr::parse(ip), port}; };
  auto ordered = order_relay_candidates({a("2001:db8::1", 1), a("2001:db8::2", 1), a("192.0.2.1", 1), a("2001:db8::1", 1)});
  EXPECT_EQ(ordered, (std::vector<quic::Address>{a("2001:db8::1", 1), a("192.0.2.1", 1), a("2001:db8::2", 1)}));
}

}  // namespace
}  // namespace tessary::link
