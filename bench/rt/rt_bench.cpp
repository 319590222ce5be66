// The hand-offs that media and blocking work take: a plain thread feeding a coroutine through a
// bounded channel (the encoder thread into the video channel), and a round trip through the
// blocking pool.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/channel.h"
#include "base/rt/runtime.h"

namespace {

using namespace tessary;

constexpr int kBatch = 10000;

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<int> drain(rt::Channel<int>& ch) {
  int n = 0;
  while (co_await ch.recv()) ++n;
  co_return n;
}

// Items per second from one plain thread to one coroutine, by channel capacity.
void ThreadToCoroutine(benchmark::State& state) {
  rt::Runtime runtime({.workers = 2});
  for (auto _ : state) {
    rt::Channel<int> ch(static_cast<std::size_t>(state.range(0)));
    auto got = asio::co_spawn(asio::make_strand(runtime.executor()), drain(ch), asio::use_future);
    std::thread producer([&] {
      for (int i = 0; i < kBatch; ++i) ch.send_blocking(i);
      ch.close();
    });
    producer.join();
    benchmark::DoNotOptimize(got.get());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(ThreadToCoroutine)->Arg(2)->Arg(64)->UseRealTime();

asio::awaitable<void> blocking_round_trips(int n) {
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(co_await rt::blocking([i] { return i; }));
}

// One co_await rt::blocking(): to the pool and back to the caller's executor.
void BlockingRoundTrip(benchmark::State& state) {
  rt::Runtime runtime({.workers = 2, .blocking_threads = 2});
  for (auto _ : state) {
    asio::co_spawn(asio::make_strand(runtime.executor()), blocking_round_trips(1000), asio::use_future).get();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BlockingRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
