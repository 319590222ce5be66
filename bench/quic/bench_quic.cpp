// Loopback throughput of the QUIC layer: one stream client to server (the "direct" figure that the
// relay's benchmark compares with) and 1000-byte datagrams.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/sinks/null_sink.h>

#include "base/log.h"
#include "link/quic/endpoint.h"

namespace {

namespace asio = boost::asio;
using namespace tessary::link::quic;
using namespace boost::asio::experimental::awaitable_operators;

struct Loopback {
  asio::thread_pool pool{4};
  std::shared_ptr<Endpoint> server, client;
  std::shared_ptr<Connection> c, s;

  explicit Loopback(std::size_t datagram_send_buffer = 65536) {
    const Address lo{tessary::proto::IpAddr::v4(127, 0, 0, 1), 0};
    auto cert = *generate_self_signed("tessary");
    server = *Endpoint::create(pool.get_executor(), *UdpSocket::bind(lo));
    client = *Endpoint::create(pool.get_executor(), *UdpSocket::bind(lo));
    ServerConfig sc;
    sc.identity = cert.identity;
    sc.alpn = {"tessary/1"};
    (void)server->listen(sc);
    ClientConfig cc;
    cc.server_name = "tessary";
    cc.alpn = {"tessary/1"};
    cc.transport.datagram_send_buffer = datagram_send_buffer;
    cc.verify = [fp = cert.fingerprint](const PeerCertificate& p) { return p.fingerprint == fp; };
    auto to = *server->local_address();
    auto f = asio::co_spawn(
        pool,
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
        [&]() -> asio::awaitable<void> {
          c = *co_await client->connect(to, cc);
          s = *co_await server->accept();
        },
        asio::use_future);
    f.get();
  }
  ~Loopback() {
    c.reset();
    s.reset();
    client.reset();
    server.reset();
    pool.join();
  }
  template <class T>
  T run(std::function<asio::awaitable<T>()> body) {
    return asio::co_spawn(pool, std::move(body), asio::use_future).get();
  }
};

// The log set-up a run uses: none at all, the default filter (the QUIC library's trace off), or
// the library's trace passed through (to a sink that discards it, so only the libraries' own
// cost shows).
void install_logging(std::int64_t mode) {
  using namespace tessary;
  if (mode == 0) {
    log::install(*log::Filter::parse("off"), std::make_shared<spdlog::sinks::null_sink_mt>(), {});
    return;
  }
  auto filter = mode == 1 ? log::Filter::default_filter() : *log::Filter::parse("info,ngtcp2=trace");
  log::install(filter, std::make_shared<spdlog::sinks::null_sink_mt>(), {});
}

void BM_StreamClientToServer(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  install_logging(state.range(1));
  std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  for (auto _ : state) {
    Loopback lo;
    auto start = std::chrono::steady_clock::now();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    std::size_t got = lo.run<std::size_t>([&]() -> asio::awaitable<std::size_t> {
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
      auto send = [&]() -> asio::awaitable<void> {
        auto st = co_await lo.c->open_uni();
        for (std::size_t sent = 0; sent < total; sent += chunk.size()) co_await (*st)->write(chunk);
        (*st)->finish();
        co_await (*st)->wait_acked();
      };
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
      auto recv = [&]() -> asio::awaitable<std::size_t> {
        auto r = co_await lo.s->accept_uni();
        std::vector<std::uint8_t> buf(256 * 1024);
        std::size_t n = 0;
        for (;;) {
          auto k = co_await (*r)->read_some(buf);
          if (!k || *k == 0) break;
          n += *k;
        }
        co_return n;
      };
      auto n = co_await (send() && recv());
      co_return n;
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    if (got != total) state.SkipWithError("short transfer");
    state.counters["Gbit/s"] = static_cast<double>(total) * 8 / secs / 1e9;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
// The second argument is the log set-up (see install_logging): the default filter must cost
// nothing against no logging at all.
BENCHMARK(BM_StreamClientToServer)
    ->ArgNames({"MiB", "log"})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Args({200, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_Datagrams1000(benchmark::State& state) {
  std::vector<std::uint8_t> d(1000, 0x33);
  for (auto _ : state) {
    Loopback lo(static_cast<std::size_t>(state.range(0)));
    std::atomic<std::uint64_t> received{0}, sent{0};
    const auto span = std::chrono::seconds(2);
    auto start = std::chrono::steady_clock::now();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    lo.run<int>([&]() -> asio::awaitable<int> {
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
      auto send = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        while (std::chrono::steady_clock::now() - start < span) {
          for (int i = 0; i < 16; ++i) {
            if (lo.c->send_datagram(d)) ++sent;
          }
          co_await asio::post(ex, asio::use_awaitable);  // let acknowledgements in
        }
      };
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
      auto recv = [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await lo.s->read_datagram();
          if (!r) co_return;
          ++received;
        }
      };
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
      auto stop = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, span + std::chrono::milliseconds(200));
        co_await t.async_wait(asio::use_awaitable);
      };
      co_await ((send() && recv()) || stop());
      co_return 0;
    });
    double secs = std::chrono::duration<double>(span).count();
    state.SetIterationTime(secs);
    state.counters["received/s"] = static_cast<double>(received) / secs;
    state.counters["queued/s"] = static_cast<double>(sent) / secs;
    state.counters["dropped_at_sender"] = static_cast<double>(lo.c->stats().datagrams_dropped);
  }
}
// The argument is the sender's datagram buffer: 65536 as shipped, and a large one to show what
// the link takes when the sender's queue never runs dry.
BENCHMARK(BM_Datagrams1000)->Arg(65536)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Memory of idle connections: client and server ends both live in this process, so the figure is
// per pair of ends.
void BM_IdleConnectionMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Loopback lo;
    std::vector<std::shared_ptr<Connection>> keep;
    std::size_t before = rss_bytes();
    auto start = std::chrono::steady_clock::now();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    lo.run<int>([&]() -> asio::awaitable<int> {
      ClientConfig cc;
      cc.server_name = "tessary";
      cc.alpn = {"tessary/1"};
      cc.verify = [](const PeerCertificate&) { return true; };
      auto to = *lo.server->local_address();
      for (int i = 0; i < n; ++i) {
        auto c = co_await lo.client->connect(to, cc);
        auto s = co_await lo.server->accept();
        if (!c || !s) co_return 1;
        keep.push_back(*c);
        keep.push_back(*s);
      }
      co_return 0;
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["KB_per_pair"] = static_cast<double>(rss_bytes() - before) / 1024 / n;
    keep.clear();
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
