// (a) Merged delivery of 64 KiB bulk frames over one path, and over two paths carrying the same
// frames, against opening the same frames alone; 1200-byte control frames the same way. The
// streams are ones whose bytes have all arrived: a transport under them (the in-memory double
// moves bytes one at a time through a deque) would be what the rows measure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/transport/bench_util.h"
#include "link/secure/crypto.h"
#include "link/session/arrived_stream.h"
#include "link/session/lane_table.h"
#include "link/session/merge.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using bench::median;
using bench::on_strand;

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

// Opening the frames alone, as the reference: each copied out of its sealed form first, as a
// reader copies it out of the stream.
void open_alone(const Frames& f) {
  FrameOpener o(f.key, ReplayMode::Strict);
  for (const auto& s : f.sealed) {
    Bytes unit(s.begin() + 4, s.end());
    benchmark::DoNotOptimize(open_session_frame(o, unit));
  }
}

// range(0): body bytes; range(1): 1 one path, 2 two paths with the same frames; range(2): the
// runtime's worker threads, 0 for one per core. The readers and the merger run on strands of
// their own, so with several workers a hand-over may wake another thread: the one-worker rows
// show the merger's own cost. Every iteration also opens the same frames alone, so that the
// row's ratio compares the two at the same moment of a machine whose load changes;
// `vs_open_alone` is the median of those ratios.
void BM_MergedDelivery(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::size_t body = static_cast<std::size_t>(state.range(0));
  const int paths = static_cast<int>(state.range(1));
  const proto::LaneKind kind = body > 60000 ? proto::LaneKind::Bulk : proto::LaneKind::Control;
  const std::size_t count = body > 60000 ? 512 : 8192;
  Frames f(count, body);
  auto lane = std::make_shared<Bytes>();
  for (const auto& s : f.sealed) lane->insert(lane->end(), s.begin(), s.end());
  rt::Runtime runtime(rt::RuntimeOptions{.workers = static_cast<unsigned>(state.range(2))});
  std::vector<double> ratios;
  double alone_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    open_alone(f);
    auto t1 = Clock::now();
    auto tasks = std::make_shared<rt::TaskSet>(runtime.executor());
    auto [tx, rx] = rt::channel<LaneArrival>(rt::kUnbounded);
    LaneMerger m(kind, false, FrameOpener(f.key, ReplayMode::Strict), std::move(rx), tasks);
    for (int p = 0; p < paths; ++p) (void)tx.try_send(LaneArrival{std::make_unique<ArrivedStream>(lane), p == 1});
    tx.reset();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): called at once with arguments that outlive the blocking run
    std::size_t got = on_strand(runtime, [](LaneMerger& m) -> asio::awaitable<std::size_t> {
      std::size_t n = 0;
      for (;;) {
        auto r = co_await merge_lanes(m);
        if (!r || !*r) break;
        ++n;
      }
      co_return n;
    }(m));
    auto t2 = Clock::now();
    if (got != count) state.SkipWithError("frames lost");
    tasks->abort_all();
    on_strand(runtime, tasks->wait());
    const double merged = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(merged);
    alone_s += std::chrono::duration<double>(t1 - t0).count();
    ratios.push_back(std::chrono::duration<double>(t1 - t0).count() / merged);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count * body));
  state.counters["open_alone_per_s"] = static_cast<double>(state.iterations() * count) / alone_s;
  state.counters["vs_open_alone"] = median(ratios);
}

BENCHMARK(BM_MergedDelivery)
    ->Args({65536, 1, 0})->Args({65536, 2, 0})->Args({65536, 1, 1})->Args({65536, 2, 1})
    ->Args({1200, 1, 0})->Args({1200, 2, 0})->Args({1200, 1, 1})->Args({1200, 2, 1})
    ->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary::link
