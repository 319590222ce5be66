// (a) Merged delivery of 64 KiB bulk frames over one path, and over two paths carrying the same
// frames, against opening the same frames alone; 1200-byte control frames the same way. The
// streams are ones whose bytes have all arrived: a transport under them (the in-memory double
// moves bytes one at a time through a deque) would be what the rows measure.
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace tessary::link
