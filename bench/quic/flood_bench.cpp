// A flood of forged handshakes against a listening endpoint on 127.0.0.1: genuine client Initials,
// replayed from many ports that never answer, at a fixed rate. Reports the process's memory before,
// at its peak and after the flood, how the server's bounds held (handshakes kept, Retry packets),
// and whether an honest client, connecting once a second, still got in during and after.
//
//   bench_quic_flood [rate per second] [ports] [seconds]     (defaults: 5000 512 30)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/testing/initials.h"

namespace {

namespace asio = boost::asio;
using namespace tessary::link::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Address kLoopback{tessary::proto::IpAddr::v4(127, 0, 0, 1), 0};

std::size_t rss_kb() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int ports = argc > 2 ? std::atoi(argv[2]) : 512;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;

  asio::thread_pool pool(4);
  auto cert = *generate_self_signed("tessary");
  auto server = *Endpoint::create(pool.get_executor(), *UdpSocket::bind(kLoopback));
  ServerConfig sc;
  sc.identity = cert.identity;
  sc.alpn = {"tessary/1"};
  (void)server->listen(sc);  // the default bounds
  auto to = *server->local_address();
  ClientConfig cc;
  cc.server_name = "tessary";
  cc.alpn = {"tessary/1"};
  cc.verify = [fp = cert.fingerprint](const PeerCertificate& p) { return p.fingerprint == fp; };

  // Distinct connection IDs for the handshake time-out's worth of packets (later ones repeat the
  // early IDs, whose state is gone by then).
  auto initials = tessary::link::testing::capture_initials(pool, cc, std::min<std::size_t>(static_cast<std::size_t>(rate) * 11, 60000));
  std::vector<std::shared_ptr<UdpSocket>> forgers;
  for (int i = 0; i < ports; ++i) forgers.push_back(*UdpSocket::bind(kLoopback));
  std::printf("captured %zu Initials; %d ports; %d/s for %d s\n", initials.size(), ports, rate, seconds);

  std::size_t before = rss_kb();
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> peak{before}, sent{0}, max_handshakes{0};
  std::thread flood([&] {
    auto start = Clock::now();
    std::size_t i = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      auto due = static_cast<std::size_t>(std::chrono::duration<double>(Clock::now() - start).count() * rate);
      while (i < due) {
        (void)forgers[i % forgers.size()]->send_to(initials[i % initials.size()], to);
        ++i;
      }
      std::this_thread::sleep_for(1ms);
    }
    sent = i;
    flooding = false;
  });

  auto attempt = [&]() -> std::pair<bool, double> {
    auto client = *Endpoint::create(pool.get_executor(), *UdpSocket::bind(kLoopback));
    auto t0 = Clock::now();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
    auto fut = asio::co_spawn(asio::make_strand(pool), [&]() -> asio::awaitable<bool> {
      auto c = co_await tessary::rt::with_timeout(10s, client->connect(to, cc));
      if (!c || !*c) co_return false;
      auto s = co_await tessary::rt::with_timeout(10s, server->accept());
      co_return s && *s;
    }, asio::use_future);
    bool ok = fut.get();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    client->close();
    return {ok, ms};
  };

  int during_ok = 0, during = 0;
  double worst_ms = 0;
  while (flooding) {
    auto [ok, ms] = attempt();
    ++during;
    during_ok += ok;
    worst_ms = std::max(worst_ms, ms);
    peak = std::max(peak.load(), rss_kb());
    max_handshakes = std::max(max_handshakes.load(), server->stats().handshakes);
    std::this_thread::sleep_for(1s);
  }
  flood.join();
  peak = std::max(peak.load(), rss_kb());
  // The abandoned handshakes end at their time-out (10 s).
  auto settle = Clock::now() + 20s;
  while (server->stats().handshakes > 0 && Clock::now() < settle) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  std::size_t after = rss_kb();
  int after_ok = 0;
  for (int i = 0; i < 3; ++i) after_ok += attempt().first;
  auto st = server->stats();
  std::printf("forged Initials sent: %zu\n", sent.load());
  std::printf("memory: before %zu KB, peak %zu KB, after %zu KB\n", before, peak.load(), after);
  std::printf("handshakes held: at most %zu seen, %zu after; Retry packets %zu; refused %zu\n",
              max_handshakes.load(), st.handshakes, st.retries_sent, st.refused);
  std::printf("honest client: %d of %d during (slowest %.0f ms), %d of 3 after\n", during_ok, during, worst_ms,
              after_ok);
  server->close();
  pool.join();
  return during_ok == during && after_ok == 3 ? 0 : 1;
}
