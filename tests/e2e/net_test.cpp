// The whole program across a network of its own: the host (agent and relay) and the console
// (bridge and Chromium) in two network namespaces joined by one link through the test
// forwarder, so that both the relayed and the direct path cross it. The session takes the
// direct path, keeps its picture moving through loss and delay, and stays up when the direct
// path is cut while the relay's traffic still passes.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/rig.h"
#include "tests/net/fixture.h"
#include "tests/net/forwarder.h"

namespace tessary::e2e {
namespace {

using Ns = tessary::testing::TestNet::Ns;
using Side = RigOptions::Side;

// A thread that lives in a namespace's network and starts what it is given there. It outlives
// what it starts: a child asked to die with the thread that started it would die with it.
class NetnsThread {
 public:
  explicit NetnsThread(const std::string& ns) : thread_([this, ns] { loop(ns); }) {}
  ~NetnsThread() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  // Runs `fn` there and waits for it; false when the thread couldn't enter the namespace.
  bool run(const std::function<void()>& fn) {
    std::unique_lock lk(m_);
    bool done = false;
    jobs_.push_back([&] {
      if (entered_) fn();
      std::lock_guard g(m_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lk, [&] { return done; });
    return entered_;
  }

 private:
  void loop(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool entered_ = false;
  std::thread thread_;
};

constexpr std::uint16_t kRelayPort = 7443;

// Four colours other than the rig's, to tell a new picture from the old one.
constexpr Quadrants kSecondPattern{0x20C0C0, 0xC020C0, 0xE0E0E0, 0x6040A0};

class EndToEndNet : public tessary::testing::NetTest {
 protected:
  // Runs ip(8) on one namespace; quiet unless it fails.
  bool ip_in(Ns ns, const std::string& args) {
    return std::system(fmt::format("ip -n {} {} >/dev/null 2>&1", net_->name(ns), args).c_str()) == 0;
  }
};

TEST_F(EndToEndNet, DirectPathTakenKeepsThePictureThroughLossAndDelayAndSurvivesItsCut) {
  if (!ready()) return;
  // The host's side holds the relay, so that the relayed path crosses the same link as the
  // direct one. Default routes over the link let each side's route probe find its address
  // there; nothing is sent to them.
  ASSERT_TRUE(ip_in(Ns::host, "route add default via 10.77.3.3"));
  ASSERT_TRUE(ip_in(Ns::controller, "route add default via 10.77.3.2"));
  NetnsThread host_net(net_->name(Ns::host)), console_net(net_->name(Ns::controller));
  RigOptions o{.access = "open", .consent = "unattended"};
  o.place = [&](Side side, const std::function<void()>& start) {
    ASSERT_TRUE((side == Side::console ? console_net : host_net).run(start)) << "can't enter the test network";
  };
  o.relay_listen = fmt::format("0.0.0.0:{}", kRelayPort);
  o.relay_dial = fmt::format("10.77.3.2:{}", kRelayPort);
  auto started = Rig::start(o);
  ASSERT_TRUE(started) << started.error();
  Rig& rig = **started;
  draw_quadrants(rig.screen());
  E2E_OPEN_BROWSER(rig);
  E2E_STEP(shown, rig.connect_showing_pattern());

  // Both ends reach each other: the picture comes the direct way.
  E2E_STEP(direct, rig.path_shown("Direct"));

  // 5% of the packets lost and 100 ms added each way, on both paths: the picture still follows
  // the host's screen.
  auto& fw = *net_->forwarder();
  fw.set_delay(100ms);
  fw.set_loss(0.05);
  // The new picture goes once the loss has shown itself: at 5% the few packets of a small change
  // can all pass (they did, in a full run), and then the picture proved nothing about loss.
  ASSERT_TRUE(holds_within(20s, [&] { return fw.counts(0).dropped + fw.counts(1).dropped > 0; }))
      << "the link dropped nothing";
  draw_quadrants(rig.screen(), kSecondPattern);
  E2E_STEP(through_loss, rig.browser(quadrants_shown(60s, kSecondPattern), 60s));

  // The direct path cut, the relay's traffic still passing: the session goes on relayed,
  // also once the direct connection has timed out, and its picture keeps following.
  fw.pass_only_port(kRelayPort);
  auto cut = std::chrono::steady_clock::now();
  E2E_STEP(relayed, rig.path_shown("Relayed"));
  std::this_thread::sleep_until(cut + 12s);
  draw_quadrants(rig.screen());
  E2E_STEP(after_cut, rig.browser(quadrants_shown(), 60s));
  E2E_STEP(still, rig.browser({{"do", "state"}}));
  EXPECT_EQ((*still)["overlay"], "live") << still->dump();
}

}  // namespace
}  // namespace tessary::e2e
