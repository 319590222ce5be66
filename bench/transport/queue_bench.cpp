// A send-queue row against an rt::Channel used the same way, each unbounded and bounded to 32
// entries: four producer threads push 1200-byte frames, one consumer takes them.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/rt/channel.h"
#include "link/session/send_queue.h"

namespace tessary::link {
namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 50000;

QueuedFrame make_frame() { return std::make_shared<const std::vector<std::uint8_t>>(1200, 0x5a); }

// range(0): the row's entry limit, 0 for none (the control row's other settings stay). With
// the limit the four producers find the row full most of the time and retry; without it the
// row's own locking and wake-up are what is measured.
void BM_QueueRowFourProducers(benchmark::State& state) {
  auto frame = make_frame();
  RowLimits limits{.slots = 2, .max_entries = 32, .byte_limit = std::nullopt, .budget = kControlBudget};
  if (state.range(0) == 0) limits.max_entries = SIZE_MAX;
  for (auto _ : state) {
    QueueRow row(limits);
    std::vector<std::thread> producers;
    std::atomic<int> running{kProducers};
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerProducer;) {
          if (row.push(PushKind::Append, 0, frame)) {
            ++i;
          } else {
            std::this_thread::yield();  // full: the entry limit is reached
          }
        }
        if (running.fetch_sub(1) == 1) row.finish();
      });
    }
    std::size_t taken = 0;
    while (row.next_blocking()) ++taken;
    for (auto& t : producers) t.join();
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}

// range(0): the channel's capacity, 0 for unbounded. A full channel is retried as a full
// queue row is.
void BM_ChannelFourProducers(benchmark::State& state) {
  auto frame = make_frame();
  const std::size_t cap = state.range(0) == 0 ? rt::kUnbounded : static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    rt::Channel<QueuedFrame> ch(cap);
    std::vector<std::thread> producers;
    std::atomic<int> running{kProducers};
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerProducer;) {
          if (ch.try_send(frame) == rt::SendResult::Ok) {
            ++i;
          } else {
            std::this_thread::yield();
          }
        }
        if (running.fetch_sub(1) == 1) ch.close();
      });
    }
    std::size_t taken = 0;
    while (ch.recv_blocking()) ++taken;
    for (auto& t : producers) t.join();
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}

BENCHMARK(BM_QueueRowFourProducers)->Arg(0)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelFourProducers)->Arg(0)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary::link
