// A send-queue row against an rt::Channel used the same way, each unbounded and bounded to 32
// entries: four producer threads push 1200-byte frames, one consumer takes them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/rt/channel.h"
#include "bench/transport/bench_util.h"
#include "link/session/send_queue.h"

namespace tessary::link {
namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 50000;

QueuedFrame make_frame() { return std::make_shared<const std::vector<std::uint8_t>>(1200, 0x5a); }

// Four producer threads push kPerProducer frames each (retrying while full), the last one to
// finish ends the queue, and this thread takes until the end: the seconds it all took.
template <class Push, class End, class Take>
double four_producers(Push push, End end, Take take) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  std::atomic<int> running{kProducers};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer;) {
        if (push()) {
          ++i;
        } else {
          std::this_thread::yield();  // full: the entry limit is reached
        }
      }
      if (running.fetch_sub(1) == 1) end();
    });
  }
  std::size_t taken = 0;
  while (take()) ++taken;
  for (auto& t : producers) t.join();
  benchmark::DoNotOptimize(taken);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `limit`: the row's entry limit, 0 for none (the control row's other settings stay). With the
// limit the four producers find the row full most of the time and retry; without it the row's
// own locking and wake-up are what is measured.
double run_row(std::size_t limit, const QueuedFrame& frame) {
  RowLimits limits{.slots = 2, .max_entries = 32, .byte_limit = std::nullopt, .budget = kControlBudget};
  limits.max_entries = limit == 0 ? SIZE_MAX : limit;
  QueueRow row(limits);
  return four_producers([&] { return row.push(PushKind::Append, 0, frame).has_value(); }, [&] { row.finish(); },
                        [&] { return row.next_blocking().has_value(); });
}

// The same with an rt::Channel of that capacity (0: unbounded).
double run_channel(std::size_t limit, const QueuedFrame& frame) {
  rt::Channel<QueuedFrame> ch(limit == 0 ? rt::kUnbounded : limit);
  return four_producers([&] { return ch.try_send(frame) == rt::SendResult::Ok; }, [&] { ch.close(); },
                        [&] { return ch.recv_blocking().has_value(); });
}

// range(0): the entry limit of both, 0 for none. Each iteration runs the row and the channel
// back to back, in turns, so that the ratio compares them at the same moment of a machine whose load
// changes: `vs_channel` is the median of the iterations' ratios, the row's time its own.
void BM_QueueRowFourProducers(benchmark::State& state) {
  const auto limit = static_cast<std::size_t>(state.range(0));
  auto frame = make_frame();
  std::vector<double> ratios;
  double channel_s = 0;
  bool row_first = false;
  for (auto _ : state) {
    // In turns: whichever runs second finds the producers' threads and the frame warm.
    row_first = !row_first;
    const double ch0 = row_first ? 0 : run_channel(limit, frame);
    const double row = run_row(limit, frame);
    const double ch = row_first ? run_channel(limit, frame) : ch0;
    state.SetIterationTime(row);
    channel_s += ch;
    ratios.push_back(ch / row);
  }
  state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
  state.counters["channel_per_s"] = static_cast<double>(state.iterations() * kProducers * kPerProducer) / channel_s;
  state.counters["vs_channel"] = bench::median(ratios);
}

BENCHMARK(BM_QueueRowFourProducers)->Arg(0)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary::link
