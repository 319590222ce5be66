// (a) Merged delivery of 64 KiB bulk frames over one path, and over two paths carrying the same
// frames, against opening the same frames alone; 1200-byte control frames the same way. The
// streams are ones whose bytes have all arrived: a transport under them (the in-memory double
// moves bytes one at a time through a deque) would be what the rows measure.
// (b) Datagrams routed into a session's channel on a loopback QUIC connection, against a bare
// read_datagram loop on the same kind of connection.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/runtime.h"
#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/secure/crypto.h"
#include "link/session/arrived_stream.h"
#include "link/session/lane_table.h"
#include "link/session/merge.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

template <class T>
T on_strand(rt::Runtime& rt, asio::awaitable<T> aw) {
  return asio::co_spawn(asio::make_strand(rt.executor()), std::move(aw), asio::use_future).get();
}

struct Frames {
  Secret32 key;
  std::vector<Bytes> sealed;  // length prefix and sealed unit
  Frames(std::size_t count, std::size_t body) {
    crypto::random_bytes(key.span());
    FrameSealer s(key);
    for (std::size_t i = 0; i < count; ++i) {
      Bytes plain(4 + body, 0x42);
      auto n = static_cast<std::uint32_t>(body);
      std::memcpy(plain.data(), &n, 4);
      sealed.push_back(*encode_sealed_frame(std::move(plain), s));
    }
  }
};

// range(0): body bytes; range(1): 0 opening alone, 1 one path, 2 two paths with the same frames;
// range(2): the runtime's worker threads, 0 for one per core. The readers and the merger run on
// strands of their own, so with several workers each hand-over may wake another thread: the
// one-worker rows show the merger's own cost.
void BM_MergedDelivery(benchmark::State& state) {
  const std::size_t body = static_cast<std::size_t>(state.range(0));
  const int paths = static_cast<int>(state.range(1));
  const proto::LaneKind kind = body > 60000 ? proto::LaneKind::Bulk : proto::LaneKind::Control;
  const std::size_t count = body > 60000 ? 512 : 8192;
  Frames f(count, body);
  auto lane = std::make_shared<Bytes>();
  for (const auto& s : f.sealed) lane->insert(lane->end(), s.begin(), s.end());
  rt::Runtime runtime(rt::RuntimeOptions{.workers = static_cast<unsigned>(state.range(2))});
  for (auto _ : state) {
    if (paths == 0) {
      FrameOpener o(f.key, ReplayMode::Strict);
      for (const auto& s : f.sealed) {
        Bytes unit(s.begin() + 4, s.end());
        benchmark::DoNotOptimize(open_session_frame(o, unit));
      }
      continue;
    }
    auto tasks = std::make_shared<rt::TaskSet>(runtime.executor());
    auto [tx, rx] = rt::channel<LaneArrival>(rt::kUnbounded);
    LaneMerger m(kind, false, FrameOpener(f.key, ReplayMode::Strict), std::move(rx), tasks);
    for (int p = 0; p < paths; ++p) (void)tx.try_send(LaneArrival{std::make_unique<ArrivedStream>(lane), p == 1});
    tx.reset();
    std::size_t got = on_strand(runtime, [](LaneMerger& m) -> asio::awaitable<std::size_t> {
      std::size_t n = 0;
      for (;;) {
        auto r = co_await merge_lanes(m);
        if (!r || !*r) break;
        ++n;
      }
      co_return n;
    }(m));
    if (got != count) state.SkipWithError("frames lost");
    tasks->abort_all();
    on_strand(runtime, tasks->wait());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count * body));
}

BENCHMARK(BM_MergedDelivery)
    ->Args({65536, 0, 0})->Args({65536, 1, 0})->Args({65536, 2, 0})->Args({65536, 1, 1})->Args({65536, 2, 1})
    ->Args({1200, 0, 0})->Args({1200, 1, 0})->Args({1200, 2, 0})->Args({1200, 1, 1})->Args({1200, 2, 1})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// range(0): 0 a bare read_datagram loop, 1 routed by the dispatch into a session's channel.
void BM_DatagramsRouted(benchmark::State& state) {
  const bool routed = state.range(0) == 1;
  rt::Runtime runtime;
  const quic::Address loopback(proto::IpAddr::v4(127, 0, 0, 1), 0);
  auto cert = quic::generate_self_signed("tessary");
  auto server = *quic::Endpoint::create(runtime.executor(), *quic::UdpSocket::bind(loopback));
  auto client = *quic::Endpoint::create(runtime.executor(), *quic::UdpSocket::bind(loopback));
  (void)server->listen(quic::ServerConfig{cert->identity, {"tessary/1"}, false, {}, {}});
  quic::ClientConfig cc;
  cc.server_name = "tessary";
  cc.alpn = {"tessary/1"};
  cc.verify = [](const quic::PeerCertificate&) { return true; };
  auto to = *server->local_address();
  auto [sender, receiver] = on_strand(runtime, [](auto s, auto c, quic::Address to, quic::ClientConfig cc)
                                                    -> asio::awaitable<std::pair<std::shared_ptr<quic::Connection>,
                                                                                 std::shared_ptr<quic::Connection>>> {
    auto mine = co_await c->connect(to, cc);
    auto theirs = co_await s->accept();
    co_return std::pair{*mine, *theirs};
  }(server, client, to, cc));
  constexpr std::uint64_t kSession = 7;
  std::optional<LaneDispatch> dispatch;
  std::optional<LaneReceivers> rx;
  if (routed) {
    dispatch.emplace(spawn_lane_dispatch(receiver, runtime.executor()));
    rx.emplace(register_lanes(dispatch->table(), kSession));
  }
  Bytes d(1000, 0x33);
  for (int i = 0; i < 8; ++i) d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kSession >> (8 * i));
  d[8] = 1;
  std::int64_t received = 0;
  for (auto _ : state) {
    // Paced in bursts the receiver's queues can take; a round counts what arrived within it.
    std::atomic<bool> done{false};
    auto counted = asio::co_spawn(asio::make_strand(runtime.executor()),
                                  [&]() -> asio::awaitable<std::int64_t> {
                                    std::int64_t n = 0;
                                    for (;;) {
                                      if (routed) {
                                        auto got = co_await rt::with_timeout(50ms, rx->control_datagrams.recv());
                                        if (!got || !*got) co_return n;
                                      } else {
                                        auto got = co_await rt::with_timeout(50ms, receiver->read_datagram());
                                        if (!got || !*got) co_return n;
                                      }
                                      ++n;
                                    }
                                  },
                                  asio::use_future);
    for (int burst = 0; burst < 200; ++burst) {
      for (int i = 0; i < 50; ++i) (void)sender->send_datagram(d);
      std::this_thread::sleep_for(200us);
    }
    received += counted.get();
    done = true;
  }
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  rx.reset();
  sender->close(0, "done");
  if (dispatch) on_strand(runtime, dispatch->wait());
}

BENCHMARK(BM_DatagramsRouted)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary::link
