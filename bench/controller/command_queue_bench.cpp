// The command queue's push and pop beside encoding the same message alone (the floor: the
// queue encodes every message once). Typical traffic: a key press, a click, a text batch.
// Every iteration runs both over a batch, in turns, so that a change of load on the machine
// falls on both alike; the goal is the median of the per-iteration ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/controller/ratio_main.h"
#include "link/controller/queue.h"

namespace tessary::link {
namespace {

using proto::ControllerMsg;
using proto::InputEvent;
constexpr int kBatch = 2000;

ControllerMsg sample(int which) {
  switch (which) {
    case 0: return ControllerMsg::Input{1, {InputEvent::Key{"KeyA", true}}};
    case 1: return ControllerMsg::Input{1, {InputEvent::MouseButton{proto::MouseButton::Left, true},
                                            InputEvent::MouseButton{proto::MouseButton::Left, false}}};
    default: return ControllerMsg::Input{1, {InputEvent::Text{std::string(200, 'x')}}};
  }
}

// range(0): 0 a key press, 1 a click, 2 a 200-byte text.
void BM_QueuePushPop(benchmark::State& state) {
  const auto m = sample(static_cast<int>(state.range(0)));
  CommandQueue q;
  auto encode_only = [&] {
    for (int i = 0; i < kBatch; ++i) {
      ControllerMsg copy = m;  // the queue takes its message by value: both sides make one
      auto frame = proto::encode_controller_msg(copy);
      benchmark::DoNotOptimize(frame.data());
    }
  };
  auto push_pop = [&] {
    for (int i = 0; i < kBatch; ++i) {
      auto r = queue_controller_msg(q, m);
      benchmark::DoNotOptimize(r);
      auto t = q.pop_command();
      benchmark::DoNotOptimize(t.frame.data());
    }
  };
  (void)bench::measure_in_turns(state, kBatch, [&] { return push_pop(), true; }, encode_only, "vs_encode", "queue_ns",
                                "encode_ns");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}

BENCHMARK(BM_QueuePushPop)->DenseRange(0, 2)->MinTime(2.0)->UseManualTime();

}  // namespace
}  // namespace tessary::link

int main(int argc, char** argv) {
  return tessary::link::bench::run_printing_ratios(argc, argv, "vs_encode", [](const std::string& which, double r) {
    const char* names[] = {"a key press", "a click", "a 200-byte text"};
    const int i = std::stoi(which);
    std::printf("  command queue push and pop of %-16s against encode_controller_msg: %4.2fx  (goal <= 1.5x: %s)\n",
                i >= 0 && i < 3 ? names[i] : which.c_str(), r, r <= 1.5 ? "met" : "NOT met");
  });
}
