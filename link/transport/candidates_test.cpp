/*
 * Checks which addresses one end offers for a direct path, which of a peer's addresses it will
 * try, and that direct certificates are made fresh. The address tests call discover_local_addrs
 * and local_candidate_addrs with literal addresses and compare the result, order included. Probing
 * loopback targets keeps the route answers independent of the machine's own network. The
 * certificate test needs no connection: it hands a generated certificate straight to the check
 * that any_client() supplies.
 */
#include "link/transport/candidates.h"

#include <gtest/gtest.h>

namespace tessary::link {
namespace {

// The parse result is dereferenced unchecked, so `addr` must be a valid address literal.
UdpAddr a(const char* addr, unsigned short port) { return UdpAddr{*proto::IpAddr::parse(addr), port}; }

const ProbeTargets kLoopbackProbes{a("127.0.0.1", 53), a("::1", 53)};

TEST(Candidates, ObservedFirstUnmappedThenRouteSourcesOnce) {
  // Relay and resolver are both reached through loopback: one local candidate, our port.
  auto got = discover_local_addrs(a("0.0.0.0", 41000), a("127.0.0.1", 9000), a("::ffff:203.0.113.7", 40000),
                                  kLoopbackProbes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a("203.0.113.7", 40000));
  EXPECT_EQ(got[1], a("127.0.0.1", 41000));

  // An IPv6 endpoint socket also asks the IPv6 route.
  auto v6 = discover_local_addrs(a("::", 41000), a("127.0.0.1", 9000), a("203.0.113.7", 40000), kLoopbackProbes);
  // The relay is IPv4 in this call, so the third entry can only come from the IPv6 probe target.
  ASSERT_EQ(v6.size(), 3u);
  EXPECT_EQ(v6[2], a("::1", 41000));

  // Endpoint address unknown: observed only.
  auto none = discover_local_addrs(std::nullopt, a("127.0.0.1", 9000), a("203.0.113.7", 40000), kLoopbackProbes);
  EXPECT_EQ(none, std::vector<UdpAddr>{a("203.0.113.7", 40000)});
}

TEST(Candidates, PeerAddressesFiltered) {
  struct Case {
    const char* name;
    std::vector<UdpAddr> peer;
    UdpAddr local;
    std::vector<UdpAddr> want;
  };
  // Rows with a "::" socket still expect IPv4 peers back; the family filter applies to the IPv4
  // socket.
  const std::vector<Case> cases = {
      {"unusable and repeated removed",
       {a("10.0.0.5", 5000), a("10.0.0.5", 5000), a("224.0.0.1", 5000), a("0.0.0.0", 5000), a("10.0.0.6", 0),
        a("255.255.255.255", 5000)},
       a("::", 1),
       {a("10.0.0.5", 5000)}},
      {"repeats that are not neighbours stay",
       {a("10.0.0.1", 1), a("10.0.0.2", 1), a("10.0.0.1", 1)},
       a("::", 1),
       {a("10.0.0.1", 1), a("10.0.0.2", 1), a("10.0.0.1", 1)}},
      {"IPv4 socket skips IPv6 peers, keeps mapped ones as IPv4",
       {a("2001:db8::1", 7), a("::ffff:10.1.1.1", 7), a("10.0.0.9", 7)},
       a("0.0.0.0", 1),
       {a("10.1.1.1", 7), a("10.0.0.9", 7)}},
      {"IPv6 socket takes IPv6 peers but not multicast or unspecified",
       {a("2001:db8::1", 7), a("ff02::1", 7), a("::", 7)},
       a("::", 1),
       {a("2001:db8::1", 7)}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_candidate_addrs(c.peer, c.local), c.want) << c.name;

  std::vector<UdpAddr> twelve;
  // One address with ports 1 to 12: the differing ports keep these from counting as repeats, so it
  // is the limit of eight that shortens the list.
  for (int i = 1; i <= 12; ++i) twelve.push_back(a("10.0.0.1", static_cast<unsigned short>(i)));
  auto eight = local_candidate_addrs(twelve, a("::", 1));
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back().port, 8);
  // With no local address the result is empty, however usable the peers are.
  EXPECT_TRUE(local_candidate_addrs(twelve, std::nullopt).empty());
}

}  // namespace
}  // namespace tessary::link

#include "link/transport/direct.h"

namespace tessary::link {
namespace {

TEST(DirectCert, FreshEachTimeAndFingerprintIsTheCertificateHash) {
  auto a = generate_direct_cert();
  auto b = generate_direct_cert();
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b);
  EXPECT_NE(a->identity.cert_der, b->identity.cert_der);
  EXPECT_NE(a->identity.key_der, b->identity.key_der);
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_EQ(a->fingerprint, quic::certificate_fingerprint(a->identity.cert_der));
  EXPECT_TRUE(any_client().check({a->identity.cert_der, a->fingerprint}));
}

}  // namespace
}  // namespace tessary::link
