// Encode and decode of a ControllerMsg input batch of 8 events and of a HostMsg of each send
// class, and libcbor decoding the same bytes into its item tree, in one binary so the rates
// compare directly. Heap allocations are counted by replacing operator new: "allocs" is the
// number per iteration.

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <cbor.h>

#include "proto/controller_msg.h"
#include "proto/host_msg.h"

namespace {

// Process-wide count of calls to the replaced operator new. Each benchmark prepares its input,
// reads this counter, runs its loop and passes the earlier reading to report(), which turns the
// difference into a figure per iteration. Whatever allocates between those two readings, on any
// thread, is charged to the benchmark.
std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  // Relaxed order is enough: the value is only a tally and no other data is published through it.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
// The replaced operator new takes its memory from malloc, so every form of delete here has to give
// it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tessary::proto;
using IE = InputEvent;

// What a controller sends while the mouse moves and a key goes down: 8 events.
ControllerMsg input_batch() {
  return ControllerMsg::Input{
      123456789,
      {IE::MouseMove{0.25f, 0.75f}, IE::MouseDelta{-3, 5}, IE::MouseButton{MouseButton::Left, true},
       IE::Wheel{0, -120}, IE::Key{"KeyA", true}, IE::Key{"ShiftLeft", false}, IE::MouseButton{MouseButton::Left, false},
       IE::MouseMove{0.5f, 0.5f}}};
}

// The cases follow the order of kClassNames, so the benchmark's argument picks both the message
// and its label. Any value other than 0 or 1 gives the Latest message.
HostMsg host_msg(int cls) {
  switch (cls) {
    case 0:  // Append
      return HostMsg::Encoder{EncoderInfo{Codec::H264, "OpenH264", false, 1920, 1080}};
    case 1:  // Replace
      return HostMsg::Hello{HostHello{"workstation-07",
                                      "Windows 11 Pro 23H2 (22631)",
                                      "0.2.3",
                                      {DisplayInfo{0, "DISPLAY1", 0, 0, 2560, 1440, true},
                                       DisplayInfo{1, "DISPLAY2", -1920, 0, 1920, 1080, false}},
                                      0,
                                      {Codec::H264},
                                      HostPlatform::Windows,
                                      false,
                                      {SystemAction::SecureAttention}}};
    default:  // Latest
      return HostMsg::Cursor{CursorVisibility::Shown, CursorRef{3, 300}};
  }
}

const char* kClassNames[] = {"Append", "Replace", "Latest"};

// Drops the four bytes that precede the body in an encoded frame, since the decoders and libcbor
// are given the body alone. The frame must hold at least four bytes; one of 100 gives a body of
// 96.
Bytes body_of(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

// Call it after the loop, when the iteration count is final: 3000 allocations over 1000 iterations
// show as 3. The right-hand side is evaluated before the counter's map entry is created, so that
// entry isn't counted.
void report(benchmark::State& state, std::uint64_t allocs_before, std::size_t bytes) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - allocs_before) /
                                                static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_InputEncode(benchmark::State& state) {
  ControllerMsg m = input_batch();
  std::size_t n = 0;
  // Read after the message is built, so that only the encoder's allocations count.
  auto before = g_allocs.load();
  for (auto _ : state) {
    Bytes f = encode_controller_msg(m);
    n = f.size();
    benchmark::DoNotOptimize(f.data());
  }
  report(state, before, n);
}
BENCHMARK(BM_InputEncode);

void BM_InputDecode(benchmark::State& state) {
  Bytes body = body_of(encode_controller_msg(input_batch()));
  ControllerMsg m;  // one message per lane reader, as the host keeps it
  // Fills m once before the count starts, so what the first read allocates is left out and the
  // loop measures reading into a message already in use.
  if (!read_controller_body(body, LaneKind::Control, m)) state.SkipWithError("decode failed");
  auto before = g_allocs.load();
  for (auto _ : state) {
    auto r = read_controller_body(body, LaneKind::Control, m);
    benchmark::DoNotOptimize(r);
  }
  report(state, before, body.size());
}
BENCHMARK(BM_InputDecode);

// Unlike BM_InputDecode, builds and destroys a new message in every iteration, so the gap between
// the two is what reusing the message saves.
void BM_InputDecodeFresh(benchmark::State& state) {
  Bytes body = body_of(encode_controller_msg(input_batch()));
  auto before = g_allocs.load();
  for (auto _ : state) {
    auto r = decode_controller_msg(body);
    benchmark::DoNotOptimize(r);
  }
  report(state, before, body.size());
}
BENCHMARK(BM_InputDecodeFresh);

void BM_InputLibcbor(benchmark::State& state) {
  Bytes body = body_of(encode_controller_msg(input_batch()));
  auto before = g_allocs.load();
  for (auto _ : state) {
    cbor_load_result res;
    cbor_item_t* item = cbor_load(body.data(), body.size(), &res);
    if (!item) state.SkipWithError("libcbor refused the body");
    // Drops the only reference, which frees the whole tree; its release is timed along with its
    // construction.
    cbor_decref(&item);
  }
  report(state, before, body.size());
}
BENCHMARK(BM_InputLibcbor);

void BM_HostEncode(benchmark::State& state) {
  HostMsg m = host_msg(static_cast<int>(state.range(0)));
  state.SetLabel(kClassNames[state.range(0)]);
  std::size_t n = 0;
  auto before = g_allocs.load();
  for (auto _ : state) {
    EncodedHostFrame f = encode_frame(m);
    // Size of the whole frame, so the encoders' byte rates include the four leading bytes that the
    // decoders' rates leave out.
    n = f.frame->size();
    benchmark::DoNotOptimize(f.frame->data());
  }
  report(state, before, n);
}
// Runs arguments 0, 1 and 2. They index kClassNames directly, so a wider range needs more names
// there as well as more cases in host_msg().
BENCHMARK(BM_HostEncode)->DenseRange(0, 2);

void BM_HostDecode(benchmark::State& state) {
  Bytes body = body_of(encode_host_msg(host_msg(static_cast<int>(state.range(0)))));
  state.SetLabel(kClassNames[state.range(0)]);
  auto before = g_allocs.load();
  for (auto _ : state) {
    auto r = decode_host_msg(body);
    benchmark::DoNotOptimize(r);
  }
  report(state, before, body.size());
}
BENCHMARK(BM_HostDecode)->DenseRange(0, 2);

void BM_HostLibcbor(benchmark::State& state) {
  Bytes body = body_of(encode_host_msg(host_msg(static_cast<int>(state.range(0)))));
  state.SetLabel(kClassNames[state.range(0)]);
  auto before = g_allocs.load();
  for (auto _ : state) {
    cbor_load_result res;
    cbor_item_t* item = cbor_load(body.data(), body.size(), &res);
    if (!item) state.SkipWithError("libcbor refused the body");
    cbor_decref(&item);
  }
  report(state, before, body.size());
}
BENCHMARK(BM_HostLibcbor)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
