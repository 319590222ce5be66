// A flood of forged handshakes against tessary-relay on loopback: genuine client Initials,
// replayed at a fixed rate from many ports that never answer. Reports the relay's resident memory
// before, at its peak during and after the flood, and whether a well-behaved host and controller,
// meeting through the relay once a second, still got in during and after.
//
//   bench_relay_flood [rate per second] [ports] [seconds]     (defaults: 5000 512 30)

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "link/testing/initials.h"
#include "link/transport/relay_connection.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"

namespace {

namespace asio = boost::asio;
namespace quic = tessary::link::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  using namespace tessary;
  const int rate = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int ports = argc > 2 ? std::atoi(argv[2]) : 512;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
  rlimit files{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &files);

  testing::Io io(4);
  testing::RelayProcess relay;
  const quic::Address to{tessary::proto::IpAddr::v4(127, 0, 0, 1), relay.port()};

  // Distinct connection IDs for the handshake time-out's worth of packets; later ones repeat
  // IDs whose state is gone by then.
  asio::thread_pool pool(2);
  auto initials = link::testing::capture_initials(
      pool, testing::raw_client_config(link::relay_transport_config()),
      std::min<std::size_t>(static_cast<std::size_t>(rate) * 11, 60000));
  std::vector<std::shared_ptr<quic::UdpSocket>> forgers;
  for (int i = 0; i < ports; ++i)
    forgers.push_back(*quic::UdpSocket::bind({tessary::proto::IpAddr::v4(127, 0, 0, 1), 0}));
  std::printf("captured %zu Initials; %d ports; %d/s for %d s\n", initials.size(), ports, rate, seconds);

  const std::size_t before = testing::resident_kib(relay.pid());
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> sent{0};
  std::thread flood([&] {
    auto start = Clock::now();
    std::size_t i = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      auto due = static_cast<std::size_t>(std::chrono::duration<double>(Clock::now() - start).count() * rate);
      for (; i < due; ++i) (void)forgers[i % forgers.size()]->send_to(initials[i % initials.size()], to);
      std::this_thread::sleep_for(1ms);
    }
    sent = i;
    flooding = false;
  });

  std::size_t peak = before;
  int during = 0, during_met = 0;
  double slowest_ms = 0;
  while (flooding) {
    auto t0 = Clock::now();
    during_met += testing::host_and_controller_meet(io, relay);
    ++during;
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    peak = std::max(peak, testing::resident_kib(relay.pid()));
    std::this_thread::sleep_for(1s);
  }
  flood.join();
  peak = std::max(peak, testing::resident_kib(relay.pid()));
  // The abandoned handshakes end at their time-out (10 s); the relay then gives their memory back.
  std::this_thread::sleep_for(12s);
  const std::size_t after = testing::settled_kib(relay.pid(), before);
  int after_met = 0;
  for (int i = 0; i < 3; ++i) after_met += testing::host_and_controller_meet(io, relay);

  std::printf("forged Initials sent: %zu\n", sent.load());
  std::printf("relay memory: before %zu KiB, peak %zu KiB, after %zu KiB\n", before, peak, after);
  std::printf("host and controller met: %d of %d during (slowest %.0f ms), %d of 3 after\n", during_met, during,
              slowest_ms, after_met);
  pool.join();
  return during_met == during && after_met == 3 ? 0 : 1;
}
