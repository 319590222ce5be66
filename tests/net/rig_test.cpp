// The test network itself: what the direct link's forwarder delays and drops, and that host and
// controller meet only over it.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/net/fixture.h"
#include "tests/net/forwarder.h"
#include "tests/net/netns.h"

namespace tessary::testing {
namespace {

using namespace std::chrono_literals;
using Ns = TestNet::Ns;

// A UDP socket bound in `ns` to `ip`:`port`.
int udp_in(const TestNet& net, Ns ns, proto::IpAddr ip, std::uint16_t port) {
  int fd = -1;
  net.run_in(ns, [&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = proto::SocketAddr{ip, port}.to_sockaddr(ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

bool send_to(int fd, proto::IpAddr ip, std::uint16_t port, std::uint8_t tag) {
  sockaddr_storage ss;
  socklen_t len = proto::SocketAddr{ip, port}.to_sockaddr(ss);
  return ::sendto(fd, &tag, 1, 0, reinterpret_cast<sockaddr*>(&ss), len) == 1;
}

// The datagrams `fd` receives until `quiet` passes without one.
int drain(int fd, std::chrono::milliseconds quiet) {
  int n = 0;
  std::uint8_t b[64];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0)
    if (::recv(fd, b, sizeof b, 0) > 0) ++n;
  return n;
}

class Rig : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (!ready()) return;
    host_ = udp_in(*net_, Ns::host, proto::IpAddr::v4(0, 0, 0, 0), 0);
    ctl_ = udp_in(*net_, Ns::controller, TestNet::controller_direct_ip(), 4000);
    ASSERT_GE(host_, 0);
    ASSERT_GE(ctl_, 0);
  }
  void TearDown() override {
    for (int fd : {host_, ctl_})
      if (fd >= 0) ::close(fd);
  }
  int host_ = -1, ctl_ = -1;
};

TEST_F(Rig, DelaysBothWaysAndDropsTheSetFraction) {
  auto& fw = *net_->forwarder();
  fw.set_delay(50ms);
  // A round trip through the forwarder: twice its delay, and not much more.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_to(host_, TestNet::controller_direct_ip(), 4000, 1));
  sockaddr_storage from;
  socklen_t fromlen = sizeof from;
  std::uint8_t b;
  pollfd p{ctl_, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  ASSERT_EQ(::recvfrom(ctl_, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), &fromlen), 1);
  ASSERT_EQ(::sendto(ctl_, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), fromlen), 1);
  p = {host_, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  auto rtt = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(rtt, 100ms);
  EXPECT_LT(rtt, 1000ms);
  drain(host_, 10ms);

  fw.set_delay(0us);
  fw.set_loss(1);
  for (int i = 0; i < 50; ++i) send_to(host_, TestNet::controller_direct_ip(), 4000, 2);
  EXPECT_EQ(drain(ctl_, 200ms), 0);

  fw.set_loss(0.5);
  for (int i = 0; i < 400; ++i) send_to(host_, TestNet::controller_direct_ip(), 4000, 3);
  int got = drain(ctl_, 300ms);
  EXPECT_GT(got, 120);
  EXPECT_LT(got, 280);

  fw.set_loss(0);
  for (int i = 0; i < 100; ++i) send_to(host_, TestNet::controller_direct_ip(), 4000, 4);
  EXPECT_EQ(drain(ctl_, 300ms), 100);

  // One port kept: traffic to it passes, traffic between two other ports doesn't.
  int other = udp_in(*net_, Ns::controller, TestNet::controller_direct_ip(), 4002);
  ASSERT_GE(other, 0);
  fw.pass_only_port(4000);
  for (int i = 0; i < 20; ++i) send_to(host_, TestNet::controller_direct_ip(), 4000, 5);
  for (int i = 0; i < 20; ++i) send_to(host_, TestNet::controller_direct_ip(), 4002, 6);
  EXPECT_EQ(drain(ctl_, 200ms), 20);
  EXPECT_EQ(drain(other, 200ms), 0);
  fw.pass_only_port(0);
  send_to(host_, TestNet::controller_direct_ip(), 4002, 7);
  EXPECT_EQ(drain(other, 200ms), 1);
  ::close(other);
}

TEST_F(Rig, HostAndControllerMeetOnlyDirectly) {
  // The controller's relay-side address is behind the relay, which forwards nothing.
  int ctl_relay = udp_in(*net_, Ns::controller, TestNet::controller_relay_ip(), 4001);
  ASSERT_GE(ctl_relay, 0);
  send_to(host_, TestNet::controller_relay_ip(), 4001, 5);
  EXPECT_EQ(drain(ctl_relay, 200ms), 0);
  ::close(ctl_relay);
}

}  // namespace
}  // namespace tessary::testing
