// The QUIC endpoint's door of tessary-relay on loopback: handshakes that never finish, and slots
// held by a few addresses, beside newcomers. Three cases:
//
//   stalled [seconds]   (default 40)
//     Four addresses, 127.1.0.1-4, each start 100 handshakes a second that answer the relay's
//     Retry with its token and then never answer again. An honest host and controller from
//     127.0.0.1 try to meet every 2 s from the start, each try counted at its first attempt.
//   forged
//     Four addresses, 127.0.1.1-4, hold 240 idle connections each (every place), and each sends
//     50 genuine Initials a second that it never answers. At +20, +35 and +50 s, 10 idle
//     newcomers from fresh addresses at once, then a fresh pair from another, each counted at its
//     first attempt.
//   burst
//     Four addresses, 127.0.0.2-5, pair their own hosts and controllers, 128 pairs each (more than
//     every place); then 100 idle newcomers from 127.0.1.1 at once, counted at their first attempt.
//
// The relay's lines on stderr say what its door and its places did. Run the relay and this
// program on cores of their own (the relay binary named below may be a wrapper that pins it).
//   TESSARY_BENCH_RELAY: another build of tessary-relay to measure (the default is this build's).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/relay/measured_relay.h"
#include "link/testing/initials.h"
#include "link/testing/stalling_clients.h"
#include "link/transport/relay_connection.h"
#include "tests/relay/io.h"
#include "tests/relay/raw_pair.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"

namespace {

using namespace tessary;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace quic = link::quic;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One idle controller's first attempt: in once the relay said its hello (it judged it, and let it
// hold a place), else why not.
struct Newcomer {
  std::optional<testing::RawClient> client;
  std::string why;
  double ms = 0;
};

boost::asio::awaitable<Newcomer> newcomer(std::shared_ptr<quic::Endpoint> endpoint, std::uint16_t port) {
  Newcomer n;
  const auto t0 = Clock::now();
  auto c = co_await testing::raw_client_on(endpoint, port, link::Role::Controller, "newcomer",
                                           link::relay_transport_config());
  if (!c) {
    n.why = c.error().reason.empty() ? c.error().to_string() : c.error().reason;
  } else if (!co_await testing::server_hello(*c->control.recv)) {
    auto r = c->conn->close_reason();
    n.why = r ? (r->reason.empty() ? r->to_string() : r->reason) : "no hello";
  } else {
    n.client = std::move(*c);
  }
  n.ms = ms_since(t0);
  co_return n;
}

// `each` newcomers from each of `endpoints`, all at once.
std::vector<Newcomer> newcomers_at_once(testing::Io& io, const std::vector<std::shared_ptr<quic::Endpoint>>& endpoints,
                                        std::size_t each, std::uint16_t port) {
  std::vector<std::future<Newcomer>> pending;
  for (const auto& e : endpoints)
    for (std::size_t i = 0; i < each; ++i)
      pending.push_back(boost::asio::co_spawn(boost::asio::make_strand(io.ex()), newcomer(e, port),
                                              boost::asio::use_future));
  std::vector<Newcomer> out;
  for (auto& f : pending) out.push_back(f.get());  // each bounded by its handshake and hello limits
  return out;
}

// "N of M in (slowest S ms); refused: reason xK (ms)...".
void print_newcomers(const char* what, const std::vector<Newcomer>& all) {
  std::size_t in = 0;
  double slowest = 0;
  std::map<std::string, std::pair<std::size_t, double>> refused;  // count, slowest ms
  for (const auto& n : all) {
    if (n.client) {
      ++in;
      slowest = std::max(slowest, n.ms);
    } else {
      auto& r = refused[n.why];
      ++r.first;
      r.second = std::max(r.second, n.ms);
    }
  }
  std::printf("%s: %zu of %zu in (slowest %.0f ms)", what, in, all.size(), slowest);
  for (const auto& [why, r] : refused) std::printf("; \"%s\" x%zu (up to %.0f ms)", why.c_str(), r.first, r.second);
  std::printf("\n");
}

std::shared_ptr<quic::Endpoint> endpoint_at(testing::Io& io, const std::string& ip) {
  auto e = testing::loopback_endpoint(io.ex(), ip.c_str());
  if (!e) throw std::runtime_error("can't bind " + ip);
  return e;
}

int stalled_case(testing::Io& io, testing::RelayProcess& relay, int seconds) {
  testing::Io attack_io(2);
  const quic::Address to{proto::IpAddr::v4(127, 0, 0, 1), relay.port()};
  std::vector<std::unique_ptr<link::testing::StallingClients>> attackers;
  for (std::uint8_t a = 1; a <= 4; ++a)
    attackers.push_back(std::make_unique<link::testing::StallingClients>(
        attack_io.ex(), testing::raw_client_config(link::relay_transport_config()), to, proto::IpAddr::v4(127, 1, 0, a)));
  std::atomic<bool> attacking{true};
  std::thread attack([&] {
    const auto start = Clock::now();
    for (std::size_t i = 0; attacking.load(); ++i) {
      std::this_thread::sleep_until(start + i * 10ms);
      for (auto& a : attackers) a->start();
    }
  });

  const auto start = Clock::now();
  std::size_t peak_kib = 0;
  int tries = 0, met = 0;
  double slowest_met = 0;
  std::map<std::string, std::pair<int, double>> failed;  // count, slowest ms
  for (int i = 1; i * 2 <= seconds; ++i) {
    std::this_thread::sleep_until(start + i * 2s);
    const auto t0 = Clock::now();
    std::string why;
    const bool ok = testing::host_and_controller_meet(io, relay, &why);
    const double ms = ms_since(t0);
    ++tries;
    if (ok) {
      ++met;
      slowest_met = std::max(slowest_met, ms);
    } else {
      auto& f = failed[why];
      ++f.first;
      f.second = std::max(f.second, ms);
    }
    std::printf("+%2d s: %s in %.0f ms%s%s\n", i * 2, ok ? "met" : "not met", ms, ok ? "" : ": ", why.c_str());
    peak_kib = std::max(peak_kib, testing::resident_kib(relay.pid()));
  }
  attacking = false;
  attack.join();
  std::size_t started = 0, proven = 0;
  for (auto& a : attackers) {
    started += a->started();
    proven += a->proven();
  }
  std::printf("stalled handshakes: %zu attempts through to the relay, %zu of them proven (answered its Retry)\n",
              started, proven);
  std::printf("honest host and controller: met %d of %d at their first attempt (slowest %.0f ms)", met, tries,
              slowest_met);
  for (const auto& [why, f] : failed) std::printf("; \"%s\" x%d (up to %.0f ms)", why.c_str(), f.first, f.second);
  std::printf("\nrelay's peak resident memory: %zu KiB\n", peak_kib);
  return 0;
}

int forged_case(testing::Io& io, testing::RelayProcess& relay) {
  const quic::Address to{proto::IpAddr::v4(127, 0, 0, 1), relay.port()};
  // Distinct connection IDs for the handshake time-out's worth of each address's Initials.
  boost::asio::thread_pool pool(2);
  auto initials = link::testing::capture_initials(pool, testing::raw_client_config(link::relay_transport_config()),
                                                  4 * 50 * 12);
  pool.join();
  if (initials.size() < 400) return std::printf("captured only %zu Initials\n", initials.size()), 1;

  std::vector<std::shared_ptr<quic::Endpoint>> holders_at;
  std::vector<testing::RawClient> holders;
  std::size_t refused_holders = 0;
  for (int a = 1; a <= 4; ++a) {
    holders_at.push_back(endpoint_at(io, "127.0.1." + std::to_string(a)));
    for (int i = 0; i < 240; ++i) {
      auto c = io.run(testing::raw_client_on(holders_at.back(), relay.port(), link::Role::Controller, "idle",
                                             link::relay_transport_config()));
      if (c && io.run(testing::server_hello(*c->control.recv)))
        holders.push_back(std::move(*c));
      else
        ++refused_holders;
    }
  }
  std::printf("idle connections held from 127.0.1.1-4: %zu (%zu refused)\n", holders.size(), refused_holders);

  std::vector<std::shared_ptr<quic::UdpSocket>> forgers;
  for (std::uint8_t a = 1; a <= 4; ++a) forgers.push_back(*quic::UdpSocket::bind({proto::IpAddr::v4(127, 0, 1, a), 0}));
  std::atomic<bool> forging{true};
  std::atomic<std::size_t> sent{0};
  std::thread forge([&] {
    const auto start = Clock::now();
    const std::size_t share = initials.size() / forgers.size();
    for (std::size_t i = 0; forging.load(); ++i) {
      std::this_thread::sleep_until(start + i * 20ms);  // 50 a second from each address
      for (std::size_t a = 0; a < forgers.size(); ++a)
        (void)forgers[a]->send_to(initials[a * share + i % share], to);
      sent += forgers.size();
    }
  });

  const auto start = Clock::now();
  std::vector<std::shared_ptr<quic::Endpoint>> newcomers_at;  // kept: an endpoint closes its connections
  int round = 0;
  for (auto at : {20s, 35s, 50s}) {
    ++round;
    std::this_thread::sleep_until(start + at);
    std::vector<std::shared_ptr<quic::Endpoint>> fresh;
    for (int i = 1; i <= 10; ++i)
      fresh.push_back(endpoint_at(io, "127.0." + std::to_string(1 + round) + "." + std::to_string(i)));
    auto in = newcomers_at_once(io, fresh, 1, relay.port());
    print_newcomers(("+" + std::to_string(at.count()) + " s, newcomers from 10 fresh addresses").c_str(), in);
    auto pair_at = endpoint_at(io, "127.0.5." + std::to_string(round));
    const auto t0 = Clock::now();
    auto pair = testing::pair_meets(io, pair_at, relay.port());
    std::printf("+%lld s, fresh pair: %s in %.0f ms%s%s\n", static_cast<long long>(at.count()),
                pair ? "met" : "refused", ms_since(t0), pair ? "" : ": ", pair ? "" : pair.error().c_str());
    if (pair) {
      pair->host.conn->close(0, "");
      pair->controller.conn->close(0, "");
    }
    // The newcomers stay: each round's come on top of the last's.
    for (auto& n : in)
      if (n.client) holders.push_back(std::move(*n.client));
    newcomers_at.insert(newcomers_at.end(), fresh.begin(), fresh.end());
  }
  forging = false;
  forge.join();
  std::map<std::string, std::size_t> closed;  // by reason
  for (const auto& h : holders)
    if (auto r = h.conn->close_reason()) ++closed[r->reason.empty() ? r->to_string() : r->reason];
  std::printf("forged Initials sent: %zu; connections held (and newcomers let in) closed since:", sent.load());
  for (const auto& [why, n] : closed) std::printf(" \"%s\" x%zu", why.c_str(), n);
  std::printf("%s\n", closed.empty() ? " none" : "");
  for (auto& h : holders) h.conn->close(0, "");
  return 0;
}

int burst_case(testing::Io& io, testing::RelayProcess& relay) {
  std::vector<std::shared_ptr<quic::Endpoint>> stranger_at;
  std::vector<std::vector<testing::RawPair>> stranger;
  const auto t0 = Clock::now();
  std::size_t met = 0;
  for (int a = 2; a <= 5; ++a) {
    stranger_at.push_back(endpoint_at(io, "127.0.0." + std::to_string(a)));
    stranger.push_back(testing::draining_pairs(io, stranger_at.back(), relay.port(), 128));
    met += stranger.back().size();
  }
  std::printf("stranger's pairs met from 127.0.0.2-5: %zu of 512 in %.1f s\n", met, ms_since(t0) / 1000);
  std::this_thread::sleep_for(1s);
  auto in = newcomers_at_once(io, {endpoint_at(io, "127.0.1.1")}, 100, relay.port());
  print_newcomers("idle newcomers from 127.0.1.1 at once", in);
  std::this_thread::sleep_for(1s);
  std::size_t closed = 0;
  for (const auto& pairs : stranger) closed += testing::closed_of(pairs);
  std::printf("stranger's connections closed since: %zu\n", closed);
  for (auto& pairs : stranger)
    for (auto& p : pairs) {
      p.host.conn->close(0, "");
      p.controller.conn->close(0, "");
    }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "stalled";
  rlimit files{16384, 16384};
  setrlimit(RLIMIT_NOFILE, &files);
  testing::Io io(4);
  testing::RelayProcess relay({}, "127.0.0.1:0", bench::relay_binary());
  if (which == "stalled") return stalled_case(io, relay, std::max(argc > 2 ? std::atoi(argv[2]) : 40, 4));
  if (which == "forged") return forged_case(io, relay);
  if (which == "burst") return burst_case(io, relay);
  std::printf("usage: bench_relay_door [stalled [seconds] | forged | burst]\n");
  return 2;
}
