// Session-frame sealing and opening next to `openssl speed -evp aes-256-gcm` measured in the
// same run (the counter vs_openssl is our throughput over OpenSSL's for the same frame size),
// and the CPU time of a full XX handshake with SPAKE2 pairing on each side.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "link/secure/fuzz/fuzz_gate.h"
#include "link/secure/crypto.h"
#include "link/secure/frame.h"
#include "link/secure/handshake.h"
#include "link/secure/keys.h"
#include "link/secure/spake2.h"

namespace {

using namespace tessary::link;
namespace proto = tessary::proto;

// Bytes per second that `openssl speed` reports for one buffer size; 0 when it can't run.
double openssl_rate(int bytes) {
  // The benchmark library may call one benchmark several times while it settles on an iteration
  // count, and each call ends in report(). Keeping the result per size means the external run of
  // about two seconds happens once per size. A 0 from a failed run is kept too, so it isn't
  // retried.
  static std::map<int, double> cache;
  if (auto it = cache.find(bytes); it != cache.end()) return it->second;
  std::string cmd = "openssl speed -mr -evp aes-256-gcm -seconds 2 -bytes " + std::to_string(bytes) + " 2>/dev/null";
  double rate = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p)) {
      std::string l(line);
      // Only lines that begin with "+F:" carry the figure, and it is the text after the last
      // colon: a line ending in ":5000.0" gives 5000. If several lines match, the last one wins.
      if (l.rfind("+F:", 0) == 0) rate = std::stod(l.substr(l.rfind(':') + 1));
    }
    pclose(p);
  }
  cache[bytes] = rate;
  return rate;
}

Secret32 bench_key() {
  Secret32 k;
  crypto::random_bytes(k.span());
  return k;
}

// `frames` is the total over the whole run, not per iteration. Call this after the timing loop has
// ended, because the first call for a size waits for the external openssl process.
void report(benchmark::State& state, int size, std::int64_t frames) {
  state.SetBytesProcessed(frames * size);
  double theirs = openssl_rate(size);
  // With no figure from openssl both counters are left out, which also keeps the division below
  // away from zero. Example: 1,000,000 frames of 1200 bytes against 2.4e9 bytes per second give
  // 0.5, and a run that took 0.25 s then shows 2.0.
  if (theirs > 0) {
    // A rate counter divides by the elapsed time: ours over OpenSSL's, as a plain ratio.
    state.counters["vs_openssl"] = benchmark::Counter(frames * size / theirs, benchmark::Counter::kIsRate);
    state.counters["openssl_Bps"] = benchmark::Counter(theirs, benchmark::Counter::kDefaults,
                                                       benchmark::Counter::kIs1024);
  }
}

void BM_Seal(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  FrameSealer sealer(bench_key());
  std::vector<std::uint8_t> buf;
  // The capacity covers the overhead that sealing adds, so the buffer doesn't grow inside the
  // timed loop. Only the first resize fills bytes; later rounds shrink the buffer and seal
  // whatever the last round left in it.
  buf.reserve(size + kSealOverhead);
  for (auto _ : state) {
    buf.resize(size);  // tag and counter of the previous round are dropped; no reallocation
    if (!seal_session_frame(sealer, buf, 0)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(buf.data());
  }
  report(state, size, state.iterations());
}

void BM_Open(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  // Pausing and resuming the timer has a cost of its own, so it is spread over a batch. The sizes
  // used here give 256 frames of 1200 bytes (307,200 bytes) or 16 frames of 65536 bytes (1 MiB)
  // per round.
  const int batch = size >= 65536 ? 16 : 256;
  Secret32 key = bench_key();
  FrameSealer sealer(key);
  // The opener shares the sealer's key and lives as long as it does, and frames are opened in the
  // order they were sealed. Neither object is recreated between rounds, so their state runs on
  // together.
  FrameOpener opener(key, ReplayMode::Strict);
  std::vector<std::vector<std::uint8_t>> frames(batch);
  std::int64_t opened = 0;
  for (auto _ : state) {
    state.PauseTiming();  // sealing a fresh batch is not part of the measurement
    // Opening works on the frame's own buffer, so each round needs new contents. The vectors keep
    // their capacity, so reserve() allocates only in the first round.
    for (auto& f : frames) {
      f.assign(size, 0x5a);
      f.reserve(size + kSealOverhead);
      (void)seal_session_frame(sealer, f, 0);
    }
    state.ResumeTiming();
    for (auto& f : frames)
      if (!open_session_frame(opener, f)) state.SkipWithError("open failed");
    // One iteration opens a whole batch, so frames are counted apart from iterations: 10
    // iterations with a batch of 16 are 160 frames.
    opened += batch;
  }
  report(state, size, opened);
}

BENCHMARK(BM_Seal)->Arg(1200)->Arg(65536);
BENCHMARK(BM_Open)->Arg(1200)->Arg(65536);

// ---- Handshake: XX with SPAKE2 pairing ----------------------------------------------------

constexpr std::uint32_t kCode = 654321;

// The controller's half of one handshake. Call init(), finish() and verdict() once each and in
// that order: `spake` and `hs` are created by the first and carry their state into the later ones.
struct ControllerSide {
  Secret32 static_key;
  std::unique_ptr<spake2::Exchange> spake;
  std::unique_ptr<noise::HandshakeState> hs;

  proto::Bytes init() {
    crypto::random_bytes(static_key.span());
    auto pw = pairing_password(kCode, as_bytes("123456"));
    spake = std::make_unique<spake2::Exchange>(spake2::Side::A, pw.span(), as_bytes(labels::kSpakeIdController),
                                               as_bytes(labels::kSpakeIdHost));
    proto::HandshakeInit in{proto::NoisePattern(2), proto::Bytes(spake->message().begin(), spake->message().end()), {}};
    noise::Config cfg;
    cfg.pattern = noise::Pattern::XXpsk3;
    cfg.initiator = true;
    cfg.static_private = static_key;
    // The prologue is computed from the SPAKE2 message in `in.pairing`, so `in` has to be filled
    // first. Noise mixes the prologue into the handshake hash, and both sides need the same one or
    // a later decryption fails.
    cfg.prologue = noise_prologue(TrustState{TrustState::Pairing}, in.pairing);
    hs = std::make_unique<noise::HandshakeState>(std::move(cfg));
    (void)hs->write_message({}, in.noise);
    return proto::encode_handshake_init(in);
  }
  proto::Bytes finish(const proto::Bytes& r1) {
    auto reply = proto::decode_handshake_reply(proto::ByteView(r1).subspan(4));
    // In XXpsk3 the pre-shared key enters with the third message, so it must be set before the
    // write_message() below. It comes from finishing SPAKE2 with the host's share, which arrives
    // only in this reply.
    hs->set_psk(*spake->finish(*reply->pairing));
    std::vector<std::uint8_t> payload;
    (void)hs->read_message(*reply->noise, payload);
    proto::ControllerIntro intro;
    intro.name = "bench";
    proto::HandshakeFinish fin;
    (void)hs->write_message(proto::encode_controller_intro(intro), fin.noise);
    return proto::encode_handshake_finish(fin);
  }
  void verdict(const proto::Bytes& r2) {
    auto reply = proto::decode_handshake_reply(proto::ByteView(r2).subspan(4));
    // The lane keys come from the completed handshake, so this works only after finish() has
    // written the third message. The host's verdict is sealed with the control lane's key, and
    // opening it leaves the plain text in `v` for the decoder.
    auto keys = derive_lane_keys(*safety_code(Role::Controller, *hs));
    FrameOpener opener(keys.control.recv, keys.control.mode);
    proto::Bytes v = *reply->verdict;
    if (!open_session_frame(opener, v)) std::abort();
    benchmark::DoNotOptimize(proto::decode_host_verdict(v));
  }
};

// `host_side` picks which side is measured; the other side's work is paused.
void handshake_round(benchmark::State& state, bool host_side) {
  fuzzing::Gate gate;
  // The timer runs by default and stops only around the other side's steps. With host_side true,
  // c.init() is paused and h.start() is timed. Constructing `c` and `h` happens outside this
  // helper, so it counts in both benchmarks.
  auto measure = [&](bool host_work, auto&& fn) {
    if (host_work != host_side) state.PauseTiming();
    fn();
    if (host_work != host_side) state.ResumeTiming();
  };
  for (auto _ : state) {
    ControllerSide c;
    HostHandshake h(gate, kCode);
    proto::Bytes init, fin;
    HostHandshake::Step s1, s2;
    measure(false, [&] { init = c.init(); });
    measure(true, [&] { s1 = h.start(init); });
    measure(false, [&] { fin = c.finish(*s1.reply); });
    measure(true, [&] {
      // The first four bytes are skipped here, while start() above takes the whole message. A
      // handshake that doesn't reach Done aborts the program, since its time would describe a
      // shorter path.
      s2 = h.finish(proto::ByteView(fin).subspan(4));
      if (s2.next != HostHandshake::Step::Next::Done) std::abort();
      benchmark::DoNotOptimize(h.take_outcome());
    });
    measure(false, [&] { c.verdict(*s2.reply); });
  }
}

void BM_HandshakePairingHost(benchmark::State& state) { handshake_round(state, true); }
void BM_HandshakePairingController(benchmark::State& state) { handshake_round(state, false); }
BENCHMARK(BM_HandshakePairingHost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandshakePairingController)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
