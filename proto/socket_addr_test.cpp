// The one address type: text, system socket addresses and the IPv4-mapped forms.

#include "proto/socket_addr.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

namespace tessary::proto {
namespace {

TEST(SocketAddr, ParsesWhatItPrints) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:7380", true},     {"[::1]:8", true},          {"[::ffff:10.0.0.1]:9", true},
      {"0.0.0.0:0", true},          {"::1:8", false},           {"127.0.0.1", false},
      {"127.0.0.1:65536", false},   {"127.0.0.1:", false},      {"127.0.0.1:8x", false},
      {"relay.example:80", false},  {"[fe80::1%eth0]:5", false}, {"300.1.1.1:5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SocketAddr::parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (a) { EXPECT_EQ(a->to_string(), c.text); }
  }
}

TEST(SocketAddr, SystemAddressesRoundTripAndMapForDualStackSockets) {
  const SocketAddr v4{IpAddr::v4(192, 0, 2, 7), 50000};
  sockaddr_storage ss;
  // On an IPv4 socket as it is; on an IPv6 socket IPv4-mapped, and shown unmapped again.
  ASSERT_EQ(v4.to_sockaddr(ss), sizeof(sockaddr_in));
  EXPECT_EQ(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in)), v4);
  socklen_t len = v4.to_sockaddr(ss, true);
  ASSERT_EQ(ss.ss_family, AF_INET6);
  auto mapped = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->ip.is_v4_mapped());
  EXPECT_EQ(mapped->to_string(), "[::ffff:192.0.2.7]:50000");
  EXPECT_EQ(mapped->unmapped(), v4);
  EXPECT_EQ(v4.ip.mapped().unmapped(), v4.ip);

  // A link-local address keeps its interface.
  SocketAddr ll = *SocketAddr::parse("[fe80::1]:9");
  ll.scope_id = 3;
  len = ll.to_sockaddr(ss, true);
  EXPECT_EQ(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len), ll);
  EXPECT_EQ(ll.unmapped(), ll);

  // Anything but IPv4 and IPv6, or too short, is no address.
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof ss).has_value());
  ss.ss_family = AF_INET6;
  EXPECT_FALSE(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in)).has_value());
}

}  // namespace
}  // namespace tessary::proto
