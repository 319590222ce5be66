// (b) Datagrams per second that reach a session's channel through the lane dispatch on a loopback
// QUIC connection, against a bare read_datagram loop on a connection of the same kind. The sender
// offers datagrams as fast as its connection takes them, so each receiver runs at its ceiling; the
// two kinds alternate within one run, each on a fresh connection, and the row reports the minimum
// and median of each with the ratio of the medians. `arrived` counts the packets the receiving
// connection took in: a receiver that keeps up with them measures the transport, not itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/rt/tasks.h"
#include "bench/transport/bench_util.h"
#include "bench/transport/loopback.h"
#include "link/quic/endpoint.h"
#include "link/session/lane_table.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using bench::connect_loopback;
using bench::LoopbackPair;
using bench::median;
using bench::on_strand;

constexpr std::uint64_t kSession = 7;

Bytes session_datagram() {
  Bytes d(1000, 0x33);
  for (std::size_t i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(kSession >> (8 * i));
  d[8] = kControlDatagram;
  return d;
}

// One receiver of either kind on a connection: the dispatch and the session's channel, or the
// connection alone, with a consumer that counts what it takes.
struct Receiver {
  LoopbackPair& pair;
  std::optional<LaneDispatch> dispatch;
  std::optional<LaneReceivers> rx;
  std::shared_ptr<rt::TaskSet> tasks;
  std::atomic<std::int64_t> taken{0};

  Receiver(rt::Runtime& runtime, LoopbackPair& p, bool routed)
      : pair(p), tasks(std::make_shared<rt::TaskSet>(runtime.executor())) {
    if (routed) {
      dispatch.emplace(spawn_lane_dispatch(pair.receiver, runtime.executor()));
      rx.emplace(register_lanes(dispatch->table(), kSession));
    }
    // NOLINTNEXTLINE: `this` outlives the task, which is shut down before the receiver goes
    tasks->spawn([this]() -> asio::awaitable<void> {
      for (;;) {
        if (rx) {
          if (!co_await rx->control_datagrams.recv()) break;
        } else if (!co_await pair.receiver->read_datagram()) {
          break;
        }
        taken.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  void stop(rt::Runtime& runtime) {
    on_strand(runtime, tasks->shutdown());
    rx.reset();
    pair.receiver->close(0, "done");
    if (dispatch) on_strand(runtime, dispatch->wait());
  }
};

struct WindowResult {
  double taken_per_s = 0;
  double arrived_per_s = 0;  // packets the receiving connection took in
};

// The sender offers datagrams as fast as its connection takes them while a receiver of the given
// kind reads: the first of the two to reach its ceiling sets the pace.
WindowResult measure_live(rt::Runtime& runtime, bool routed) {
  auto pair = connect_loopback(runtime);
  Receiver r(runtime, pair, routed);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // The send buffer drops its oldest datagram when full: once that happens the connection is
    // taking all it can, and the sender steps back briefly instead of fighting for its lock.
    auto d = session_datagram();
    std::uint64_t dropped = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 16; ++i) (void)pair.sender->send_datagram(d);
      auto now_dropped = pair.sender->stats().datagrams_dropped;
      if (now_dropped != dropped) std::this_thread::sleep_for(20us);
      dropped = now_dropped;
    }
  });
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto n0 = r.taken.load();
  auto p0 = pair.receiver->stats().packets_received;
  std::this_thread::sleep_for(1s);
  auto n1 = r.taken.load();
  auto p1 = pair.receiver->stats().packets_received;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  sender.join();
  r.stop(runtime);
  return {static_cast<double>(n1 - n0) / secs, static_cast<double>(p1 - p0) / secs};
}

// What the transport alone carries on this machine: datagrams queued at once to a connection
// whose receiver doesn't read yet, counted as they arrive. Well above what a receiver takes
// while it reads, it shows that the reading side, not the transport, sets the live figures.
double transport_alone(rt::Runtime& runtime) {
  constexpr std::size_t kCount = 40000;
  auto pair = connect_loopback(runtime, kCount * 1100);
  auto d = session_datagram();
  auto p0 = pair.receiver->stats().packets_received;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kCount; ++i) (void)pair.sender->send_datagram(d);
  // Done once the count of packets stops moving (a few may be lost on the way).
  auto seen = p0;
  auto last = t0;
  for (int i = 0; i < 5000 && (seen == p0 || std::chrono::steady_clock::now() - last < 100ms); ++i) {
    std::this_thread::sleep_for(1ms);
    if (auto now = pair.receiver->stats().packets_received; now != seen) {
      seen = now;
      last = std::chrono::steady_clock::now();
    }
  }
  pair.sender->close(0, "done");
  return static_cast<double>(seen - p0) / std::chrono::duration<double>(last - t0).count();
}

// range(0): the runtime's worker threads, 0 for one per core. The two kinds alternate, so that
// a change of load on the machine falls on both alike.
void BM_DatagramCapacity(benchmark::State& state) {
  constexpr int kRepeats = 5;
  rt::Runtime runtime(rt::RuntimeOptions{.workers = static_cast<unsigned>(state.range(0))});
  std::vector<double> bare, routed, bare_arrived, routed_arrived, alone;
  for (auto _ : state) {
    for (int i = 0; i < kRepeats; ++i) {
      auto b = measure_live(runtime, false);
      auto s = measure_live(runtime, true);
      bare.push_back(b.taken_per_s);
      bare_arrived.push_back(b.arrived_per_s);
      routed.push_back(s.taken_per_s);
      routed_arrived.push_back(s.arrived_per_s);
      alone.push_back(transport_alone(runtime));
    }
  }
  state.counters["bare_min"] = *std::min_element(bare.begin(), bare.end());
  state.counters["bare_median"] = median(bare);
  state.counters["bare_arrived"] = median(bare_arrived);
  state.counters["routed_min"] = *std::min_element(routed.begin(), routed.end());
  state.counters["routed_median"] = median(routed);
  state.counters["routed_arrived"] = median(routed_arrived);
  state.counters["transport_alone"] = median(alone);
  state.counters["routed_vs_bare"] = median(routed) / median(bare);
}

BENCHMARK(BM_DatagramCapacity)->ArgName("workers")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tessary::link
