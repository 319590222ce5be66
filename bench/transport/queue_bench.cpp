// The send queue against an rt::Channel used the same way (unbounded, and bounded like a queue
// row to 32): four producer threads push 1200-byte frames, one consumer takes them.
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

void BM_SendQueueFourProducers(benchmark::State& state) {
  auto frame = make_frame();
  for (auto _ : state) {
    auto q = std::make_shared<SendQueue>();
    std::vector<std::thread> producers;
    {
      SendQueueProducer handle(q);
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([handle, frame] {
          for (int i = 0; i < kPerProducer;) {
            if (push_send_queue(handle.queue(), {PushKind::Append, 0, 0, frame})) {
              ++i;
            } else {
              std::this_thread::yield();  // full: 32 entries wait
            }
          }
        });
      }
    }
    std::size_t taken = 0;
    while (q->row(0).next_blocking()) ++taken;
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

BENCHMARK(BM_SendQueueFourProducers)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelFourProducers)->Arg(0)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary::link
