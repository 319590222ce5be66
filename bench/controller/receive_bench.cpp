// The controller's receive path for one video record: the sealed frame opened, read by the
// session's receiver (statistics, acknowledgement ring, key-frame wait) and handed to the
// console queue, beside opening the same frames alone (the floor: every record is opened once).
// Both start from a fresh copy of the sealed frame, as a lane read gives one. Every iteration
// runs both over a batch, in turns, so that a change of load on the machine falls on both
// alike; the goal is the median of the per-iteration ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/controller/ratio_main.h"
#include "link/controller/receiver.h"
#include "link/controller/test_session.h"
#include "link/secure/frame.h"
#include "link/secure/keys.h"

namespace tessary::link {
namespace {

// Takes every record and keeps nothing, as a console queue with room does.
class CountingConsole : public ConsoleTx {
 public:
  bool send_msg(ConsoleMsg) override { return true; }
  bool send_media(std::uint32_t, std::span<const std::uint8_t> record) override {
    bytes += record.size();
    return true;
  }
  std::uint64_t bytes = 0;
};

proto::Bytes video_record(std::size_t size) {
  proto::Bytes r(size, 0);
  r[0] = 1;
  r[1] = 1;  // key frame
  r[3] = 24;
  r[8] = 0x80, r[9] = 7;   // 1920
  r[10] = 0x38, r[11] = 4;  // 1080
  for (std::size_t i = 24; i < size; ++i) r[i] = static_cast<std::uint8_t>(i * 31);
  return r;
}

// Sealed frames of one record each, counters in order, enough to go round without the
// opener's window seeing a counter twice: a new round starts a new opener.
struct SealedStore {
  Secret32 key{};
  std::vector<proto::Bytes> frames;
  explicit SealedStore(std::size_t record_size) {
    key.data()[0] = 7;
    FrameSealer sealer(key);
    const auto record = video_record(record_size);
    const std::size_t n = std::max<std::size_t>(8, (64u << 20) / record_size);
    for (std::size_t i = 0; i < n; ++i) {
      proto::Bytes f = record;
      if (!seal_session_frame(sealer, f, 0)) throw std::runtime_error("seal");
      frames.push_back(std::move(f));
    }
  }
};

// One reader of the store, with an opener of its own.
class Opening {
 public:
  explicit Opening(const SealedStore& s) : s_(s) {}
  // The next frame, opened in a fresh buffer as a lane read gives one.
  proto::Bytes next_opened() {
    if (!opener_ || i_ == s_.frames.size()) {
      i_ = 0;
      opener_.emplace(s_.key, ReplayMode::Windowed);
    }
    proto::Bytes buf = s_.frames[i_++];
    if (!open_session_frame(*opener_, buf)) throw std::runtime_error("open");
    return buf;
  }

 private:
  const SealedStore& s_;
  std::optional<FrameOpener> opener_;
  std::size_t i_ = 0;
};

// range(0): record bytes. Each iteration: a batch opened alone, and a batch opened and read
// by the receiver, in alternating order.
void BM_ReceivePath(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t batch = std::max<std::size_t>(4, (2u << 20) / size);
  SealedStore store(size);
  Opening alone(store), path(store);
  auto console = std::make_shared<CountingConsole>();
  ReceiverParts parts;
  parts.sid = 1;
  parts.session = testing::bare_session(ConsoleSink(console, 1));
  parts.stats = std::make_shared<SessionStats>();
  HostStreamReceiver receiver(std::move(parts));
  std::uint32_t seq = 0;
  auto run_alone = [&] {
    for (std::size_t i = 0; i < batch; ++i) {
      auto buf = alone.next_opened();
      benchmark::DoNotOptimize(buf.data());
    }
  };
  auto run_path = [&] {
    for (std::size_t i = 0; i < batch; ++i) {
      auto buf = path.next_opened();
      ++seq;
      for (int b = 0; b < 4; ++b) buf[4 + b] = static_cast<std::uint8_t>(seq >> (8 * b));
      if (receiver.on_video(DeliveredFrame{std::move(buf), seq, false, false})) return false;
    }
    return true;
  };
  if (!bench::measure_in_turns(state, batch, run_path, run_alone, "vs_open_alone", "path_ns", "open_alone_ns")) {
    state.SkipWithError("the receiver ended the session");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch) * state.range(0));
  benchmark::DoNotOptimize(console->bytes);
}

BENCHMARK(BM_ReceivePath)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->MinTime(2.0)->UseManualTime();

}  // namespace
}  // namespace tessary::link

int main(int argc, char** argv) {
  return tessary::link::bench::run_printing_ratios(argc, argv, "vs_open_alone", [](const std::string& bytes, double r) {
    std::printf("  receive path of a %-8s byte video record against opening it alone: %4.2fx  (goal <= 1.3x: %s)\n",
                bytes.c_str(), r, r <= 1.3 ? "met" : "NOT met");
  });
}
