// The command queue's push and pop beside encoding the same message alone (the floor: the
// queue encodes every message once). Typical traffic: a key press, a click, a text batch.
#include <benchmark/benchmark.h>

#include "link/controller/queue.h"

namespace tessary::link {
namespace {

using proto::ControllerMsg;
using proto::InputEvent;

ControllerMsg sample(int which) {
  switch (which) {
    case 0: return ControllerMsg::Input{1, {InputEvent::Key{"KeyA", true}}};
    case 1: return ControllerMsg::Input{1, {InputEvent::MouseButton{proto::MouseButton::Left, true},
                                            InputEvent::MouseButton{proto::MouseButton::Left, false}}};
    default: return ControllerMsg::Input{1, {InputEvent::Text{std::string(200, 'x')}}};
  }
}

void BM_EncodeOnly(benchmark::State& state) {
  const auto m = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ControllerMsg copy = m;  // the queue takes its message by value: both loops make one
    auto frame = proto::encode_controller_msg(copy);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueuePushPop(benchmark::State& state) {
  const auto m = sample(static_cast<int>(state.range(0)));
  CommandQueue q;
  for (auto _ : state) {
    auto r = queue_controller_msg(q, m);
    benchmark::DoNotOptimize(r);
    auto t = q.pop_command();
    benchmark::DoNotOptimize(t.frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EncodeOnly)->DenseRange(0, 2);
BENCHMARK(BM_QueuePushPop)->DenseRange(0, 2);

}  // namespace
}  // namespace tessary::link
BENCHMARK_MAIN();
