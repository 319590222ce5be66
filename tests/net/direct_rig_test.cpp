// The direct path in the namespace network: a real tessary-relay in its own namespace, host and
// controller each on their side, the direct link through the forwarder whose loss and delay the
// tests change while media flows.

#include <gtest/gtest.h>

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "link/direct/testing.h"
#include "link/transport/relay_connection.h"
#include "link/transport/stream_io.h"
#include "proto/relay.h"
#include "tests/net/fixture.h"
#include "tests/net/forwarder.h"
#include "tests/net/netns.h"
#include "tests/net/rig_session.h"

namespace tessary::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using link::testing::DirectHarness;
using rt::testing::eventually;
using Ns = TestNet::Ns;
using Clock = std::chrono::steady_clock;

// Counts the hole-punching datagrams that reach an interface, with when the first and last came.
class PunchSniffer {
 public:
  PunchSniffer(const TestNet& net, Ns ns, const char* ifname) {
    net.run_in(ns, [&] {
      fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_IP);
      sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) fd_ = -1;
    });
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~PunchSniffer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int count() const { return count_; }
  Clock::duration span() const { return last_.load() - first_.load(); }

 private:
  void run() {
    std::uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // IPv4 (no options) + UDP + the four bytes.
      if (n != 20 + 8 + 4 || buf[9] != IPPROTO_UDP) continue;
      if (std::memcmp(buf + 28, link::kPunchDatagram.data(), 4) != 0) continue;
      auto now = Clock::now();
      if (count_++ == 0) first_ = now;
      last_ = now;
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::atomic<int> count_ = 0;
  std::atomic<Clock::time_point> first_{}, last_{};
  std::thread thread_;
};

// The longest this process kept a thread waiting past its wake-up while it ran: a machine that
// starves the rig (forwarder, host and controller alike) for the freshness window makes the
// direct path look lost, whatever its delay.
class StallWatch {
 public:
  StallWatch()
      : thread_([this] {
          while (!stop_) {
            auto due = Clock::now() + 10ms;
            std::this_thread::sleep_until(due);
            auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - due).count();
            if (late > longest_ms_) longest_ms_ = late;
          }
        }) {}
  ~StallWatch() {
    stop_ = true;
    thread_.join();
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  long longest_ms() const { return longest_ms_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> longest_ms_{0};
  std::thread thread_;
};

class DirectRig : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (!ready()) return;
    timings_.retry_delays = {500ms, 500ms};
    timings_.probe_period = 100ms;  // the window of 40 samples ages in 4 s
    timings_.after_close = 500ms;
  }
  void TearDown() override { rig_.reset(); }

  DirectHarness& harness() {
    rig_ = std::make_unique<RigSession>(*net_, timings_);
    h_ = rig_->direct.get();
    return *h_;
  }
  std::vector<std::pair<bool, bool>> switches() { return h_->locked(h_->switches); }
  // Between two switches, as the host made them (a decision's instant is a tick's, so allow a
  // little for the callback's own clock reading).
  Clock::duration between(std::size_t a, std::size_t b) {
    auto at = h_->locked(h_->switched_at);
    return at.at(b) - at.at(a) + 20ms;
  }

  link::testing::LogLines log_;
  link::DirectHostTimings timings_;
  std::unique_ptr<RigSession> rig_;
  DirectHarness* h_ = nullptr;
};

TEST_F(DirectRig, PunchesThirtyTimesThenTheDirectLinkAddressWins) {
  PunchSniffer sniff(*net_, Ns::controller, "direct0");
  ASSERT_TRUE(sniff.ok());
  // The first round can't connect: nothing gets from the controller to the host directly.
  net_->forwarder()->set_loss(1, 1.0);
  auto& h = harness();
  h.start_controller();
  h.start_host();
  ASSERT_TRUE(eventually([&] { return sniff.count() >= 30; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sniff.count(), 30);
  EXPECT_GE(sniff.span(), 2500ms) << "paced about 100 ms apart";
  net_->forwarder()->set_loss(1, 0);

  ASSERT_TRUE(eventually([&] { return log_.count("direct path established") == 2; })) << log_.text();
  auto peer = h.ctl_paths->current_path()->remote_address();
  EXPECT_EQ(peer.ip, TestNet::host_direct_ip()) << "the relay-observed candidate can't win";
  // The host installs its path once its own lane is open, just after saying so.
  EXPECT_TRUE(eventually([&] { return h.host_paths->current_path() != nullptr; }));
}

TEST_F(DirectRig, MediaFollowsTheBetterPath) {
  timings_.handler_deadline = 8s;
  auto& h = harness();
  h.start_controller();
  h.start_host();
  ASSERT_TRUE(eventually([&] { return !switches().empty(); })) << log_.text();
  ASSERT_EQ(switches().back(), std::make_pair(true, false));

  // The link goes dark: media is back on the relay within the freshness window, as a loss.
  auto& fw = *net_->forwarder();
  fw.set_loss(1.0);
  auto cut = Clock::now();
  ASSERT_TRUE(eventually([&] { return switches().size() == 2; }));
  EXPECT_EQ(switches()[1], std::make_pair(false, true));
  EXPECT_LT(h_->locked(h_->switched_at)[1] - cut, 2500ms) << "freshness window of 1 s plus a tick";
  EXPECT_FALSE(h.host_paths->direct_connection());

  // Restored: back on the direct path, but not before 5 s of hold and 2 s of good answers.
  fw.set_loss(0);
  ASSERT_TRUE(eventually([&] { return switches().size() == 3; })) << log_.text();
  EXPECT_GE(between(1, 2), 7s);
  EXPECT_EQ(switches()[2], std::make_pair(true, false));

  // 30 ms more round trip on the direct link: once the fast samples have aged out of the window
  // of 40, the relay is clearly faster, and media moves after 3 s of that.
  StallWatch stalls;
  fw.set_delay(15ms);
  auto slowed = Clock::now();
  ASSERT_TRUE(eventually([&] { return switches().size() == 4; })) << log_.text();
  const long stalled_ms = stalls.longest_ms();
  EXPECT_TRUE(h.host_paths->current_path()) << "the slower path stays installed";
  if (switches()[3] == std::make_pair(false, true) && stalled_ms >= 1000) {
    // The machine held the whole rig (this process) up for the freshness window: the host heard
    // nothing of the direct path for that long, and a lost path is what it must conclude. This
    // run can't judge the slower path, so it doesn't count as passing.
    GTEST_SKIP() << "the rig was held up " << stalled_ms
                 << " ms, longer than the freshness window: the direct path read as lost, so the move "
                    "to the faster relay went unjudged";
  }
  EXPECT_GE(h_->locked(h_->switched_at)[3] - slowed, 3s);
  EXPECT_EQ(switches()[3], std::make_pair(false, false))
      << "longest wait of this process's threads past their wake-up meanwhile: " << stalled_ms << " ms\n"
      << log_.text();
}

}  // namespace
}  // namespace tessary::testing
