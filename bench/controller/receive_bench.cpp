// The controller's receive path for one video record: the sealed frame opened, read by the
// session's receiver (statistics, acknowledgement ring, key-frame wait) and handed to the
// console queue, beside opening the same frame alone (the floor: every record is opened once).
// Both loops start from a fresh copy of the sealed frame, as a lane read gives one.
#include <benchmark/benchmark.h>

#include <optional>
#include <stdexcept>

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
class SealedFrames {
 public:
  explicit SealedFrames(std::size_t record_size) {
    key_.data()[0] = 7;
    FrameSealer sealer(key_);
    const auto record = video_record(record_size);
    const std::size_t n = std::max<std::size_t>(8, (64u << 20) / record_size);
    for (std::size_t i = 0; i < n; ++i) {
      proto::Bytes f = record;
      if (!seal_session_frame(sealer, f, 0)) throw std::runtime_error("seal");
      frames_.push_back(std::move(f));
    }
  }
  // The next frame, opened in a fresh buffer as a lane read gives one.
  proto::Bytes next_opened() {
    if (!opener_ || i_ == frames_.size()) {
      i_ = 0;
      opener_.emplace(key_, ReplayMode::Windowed);
    }
    proto::Bytes buf = frames_[i_++];
    if (!open_session_frame(*opener_, buf)) throw std::runtime_error("open");
    return buf;
  }

 private:
  Secret32 key_{};
  std::vector<proto::Bytes> frames_;
  std::optional<FrameOpener> opener_;
  std::size_t i_ = 0;
};

void BM_OpenOnly(benchmark::State& state) {
  SealedFrames frames(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto buf = frames.next_opened();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ReceivePath(benchmark::State& state) {
  SealedFrames frames(static_cast<std::size_t>(state.range(0)));
  auto console = std::make_shared<CountingConsole>();
  ReceiverParts parts;
  parts.sid = 1;
  parts.session = testing::bare_session(ConsoleSink(console, 1));
  parts.stats = std::make_shared<SessionStats>();
  HostStreamReceiver receiver(std::move(parts));
  std::uint32_t seq = 0;
  for (auto _ : state) {
    auto buf = frames.next_opened();
    ++seq;
    for (int b = 0; b < 4; ++b) buf[4 + b] = static_cast<std::uint8_t>(seq >> (8 * b));
    if (receiver.on_video(DeliveredFrame{std::move(buf), seq, false, false})) state.SkipWithError("ended");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  benchmark::DoNotOptimize(console->bytes);
}

BENCHMARK(BM_OpenOnly)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ReceivePath)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace tessary::link
BENCHMARK_MAIN();
