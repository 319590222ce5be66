// The development relay under load, on loopback: one lane's throughput host -> relay ->
// controller beside a direct client -> server connection in the same run, datagrams per second
// through the relay, and the relay's memory per idle connection.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "link/quic/endpoint.h"
#include "link/session/lanes.h"
#include "link/transport/relay_connection.h"
#include "link/transport/udp.h"
#include "tests/relay/io.h"
#include "base/rt/timeout.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"
#include "tests/relay/session_pair.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Client;
using testing::Io;
using testing::RelayProcess;

constexpr std::size_t kLaneBytes = 512u << 20;
constexpr std::size_t kChunk = 256u << 10;

Client connect(Io& io, RelayProcess& relay, Role role, proto::Bytes first = {}) {
  return tessary::testing::connect_client(io, relay, role, "bench", std::move(first));
}

using Pair = testing::SessionPair;
using testing::session_pair;

asio::awaitable<void> send_all(std::unique_ptr<quic::SendStream> s, std::size_t total) {
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += chunk.size())
    if (!co_await s->write(chunk)) co_return;
  (void)s->finish();
  co_await s->wait_acked();
}

asio::awaitable<std::size_t> receive_all(std::unique_ptr<quic::RecvStream> s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

// Seconds for `kLaneBytes` on one fresh stream of `from`, read at `to`.
double one_lane(Io& io, quic::Connection& from, quic::Connection& to, std::uint64_t session, bool with_header) {
  auto start = std::chrono::steady_clock::now();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto got = io.run([&]() -> asio::awaitable<std::size_t> {
    std::unique_ptr<quic::SendStream> out;
    if (with_header) {
      auto l = co_await open_lane(from, session, LaneKind::Video);
      if (!l) co_return 0;
      out = std::move(*l);
    } else {
      auto l = co_await from.open_uni();
      if (!l) co_return 0;
      out = std::move(*l);
    }
    asio::co_spawn(co_await asio::this_coro::executor, send_all(std::move(out), kLaneBytes), asio::detached);
    auto in = co_await to.accept_uni();
    if (!in) co_return 0;
    if (with_header) {
      auto lane = co_await read_lane_header(std::move(*in));
      if (!lane) co_return 0;
      co_return co_await receive_all(std::move(lane->stream));
    }
    co_return co_await receive_all(std::move(*in));
  }());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got != kLaneBytes) throw std::runtime_error("lane lost bytes");
  return secs;
}

void BM_LaneThroughput(benchmark::State& state) {
  Io io(4);
  RelayProcess relay({"--threads", "4"});
  auto p = session_pair(io, relay);

  // The direct reference: a client and a server endpoint in this process, each on a socket as the
  // program makes them for a direct path (large buffers), so the reference isn't held back by a
  // default receive buffer.
  auto cert = quic::generate_self_signed("bench");
  auto ssock = bind_punch_socket(false);
  auto server = quic::Endpoint::create(io.ex(), *ssock);
  quic::ServerConfig sc;
  sc.identity = cert->identity;
  sc.alpn = {kRelayAlpn};
  sc.transport = relay_transport_config();
  (void)(*server)->listen(sc);
  auto csock = bind_punch_socket(false);
  auto client = quic::Endpoint::create(io.ex(), *csock);
  quic::ClientConfig cc;
  cc.server_name = "bench";
  cc.alpn = {kRelayAlpn};
  cc.verify = [](const quic::PeerCertificate&) { return true; };
  cc.transport = relay_transport_config();
  const quic::Address saddr{proto::IpAddr::v4(127, 0, 0, 1), (*server)->local_address()->port};
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto pair = io.run([&]() -> asio::awaitable<std::pair<std::shared_ptr<quic::Connection>, std::shared_ptr<quic::Connection>>> {
    auto c = co_await (*client)->connect(saddr, cc);
    auto s = co_await (*server)->accept();
    co_return std::pair{*c, *s};
  }());

  double relayed = 0, direct = 0;
  for (auto _ : state) {
    relayed += one_lane(io, p.host.conn(), p.controller.conn(), p.session, true);
    direct += one_lane(io, *pair.first, *pair.second, 0, false);
  }
  double n = static_cast<double>(state.iterations());
  double relayed_bps = kLaneBytes * 8.0 * n / relayed, direct_bps = kLaneBytes * 8.0 * n / direct;
  state.counters["relayed_Gbit_s"] = relayed_bps / 1e9;
  state.counters["direct_Gbit_s"] = direct_bps / 1e9;
  state.counters["relayed_share"] = relayed_bps / direct_bps;
}
BENCHMARK(BM_LaneThroughput)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayedDatagrams(benchmark::State& state) {
  Io io(4);
  RelayProcess relay;
  auto p = session_pair(io, relay);
  std::vector<std::uint8_t> d(1000, 0);
  for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(p.session >> (8 * i));
  std::atomic<std::size_t> received{0};
  std::atomic<bool> done{false};
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called with arguments that outlive the coroutine
  asio::co_spawn(io.ex(), [](quic::Connection& c, std::atomic<std::size_t>& n, std::atomic<bool>& stop) -> asio::awaitable<void> {
    while (!stop) {
      auto r = co_await rt::with_timeout(200ms, c.read_datagram());
      if (r && *r) ++n;
      if (r && !*r) co_return;
    }
  }(p.controller.conn(), received, done), asio::detached);

  std::size_t sent = 0;
  double secs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Paced in small bursts so the sender's queue, not the measurement, sets the rate.
    while (std::chrono::steady_clock::now() - start < 2s) {
      for (int i = 0; i < 64; ++i)
        if (p.host.conn().send_datagram(d)) ++sent;
      std::this_thread::sleep_for(100us);
    }
    std::this_thread::sleep_for(300ms);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - 0.3;
  }
  done = true;
  state.counters["sent_per_s"] = sent / secs;
  state.counters["received_per_s"] = received.load() / secs;
}
BENCHMARK(BM_RelayedDatagrams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayMemoryPerIdleConnection(benchmark::State& state) {
  rlimit lim{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &lim);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Io io(4);
    // Every client comes from 127.0.0.1: lift the per-address bound above the count.
    RelayProcess relay({"--max-per-address", std::to_string(n + 100)});
    // A few connections first, so that start-up allocations don't count.
    std::vector<Client> clients;
    for (int i = 0; i < 10; ++i) clients.push_back(connect(io, relay, Role::Controller));
    std::this_thread::sleep_for(500ms);
    std::size_t before = testing::resident_kib(relay.pid());
    for (int i = 0; i < n; ++i) clients.push_back(connect(io, relay, Role::Controller));
    std::this_thread::sleep_for(1s);
    std::size_t after = testing::resident_kib(relay.pid());
    state.counters["idle_connections"] = n;
    state.counters["KB_per_connection"] = static_cast<double>(after - before) / n;
    state.counters["relay_RSS_MB"] = after / 1024.0;
  }
}
BENCHMARK(BM_RelayMemoryPerIdleConnection)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessary::link

BENCHMARK_MAIN();
