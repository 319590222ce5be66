// (a) 256 KiB video records through the host writer (sealing, the video branch and its relay
// lane, with the other three branches idle beside it) against write_session of the same records
// sealed beforehand, on the same kind of connection: an in-memory QUIC pair whose other end
// drains every stream it is given.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "link/host/writer.h"
#include "link/secure/crypto.h"
#include "link/session/writer.h"
#include "link/testing/memory_quic.h"
#include "proto/media/media.h"

namespace tessary::link::host {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kRecord = 256 * 1024;
constexpr std::size_t kBatch = 64;

template <class T>
T on_strand(rt::Runtime& rt, asio::awaitable<T> aw) {
  return asio::co_spawn(asio::make_strand(rt.executor()), std::move(aw), asio::use_future).get();
}

MediaRecord video_record(std::uint32_t seq) {
  proto::MediaHeader h;
  h.kind = proto::MediaKind::Video;
  h.seq = seq;
  std::vector<std::uint8_t> payload(kRecord - 24, static_cast<std::uint8_t>(seq));
  return std::make_shared<std::vector<std::uint8_t>>(proto::build_media_frame(h, payload));
}

struct Pair {
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  std::shared_ptr<quic::Connection> host, controller;
  std::shared_ptr<rt::TaskSet> drains = std::make_shared<rt::TaskSet>(rt.executor());
  Secret32 key;
  Pair() {
    auto [c, s] = quic::memory_pair(rt.executor(), quic::MemoryOptions{.stream_window = 4u << 20});
    host = c;
    controller = s;
    crypto::random_bytes(key.span());
    // The controller's side reads every lane to its end.
    drains->spawn([this]() -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await controller->accept_uni();
        if (!s) co_return;
        drains->spawn([st = std::shared_ptr<quic::RecvStream>(std::move(*s))]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(1 << 20);
          for (;;) {
            auto n = co_await st->read_some(buf);
            if (!n || *n == 0) co_return;
          }
        });
      }
    });
  }
  ~Pair() {
    drains->abort_all();
    on_strand(rt, drains->wait());
  }
  std::unique_ptr<quic::SendStream> lane() {
    return on_strand(rt, [this]() -> asio::awaitable<std::unique_ptr<quic::SendStream>> {
      auto s = co_await host->open_uni();
      co_return std::move(*s);
    }());
  }
};

void BM_HostWriterVideo(benchmark::State& state) {
  Pair p;
  std::vector<MediaRecord> records;
  for (std::size_t i = 0; i < kBatch; ++i) records.push_back(video_record(static_cast<std::uint32_t>(i)));
  for (auto _ : state) {
    WriterInputs w;
    w.session_id = 1;
    w.control_sealer.emplace(p.key);
    w.bulk_sealer.emplace(p.key);
    w.video_sealer.emplace(p.key);
    w.audio_sealer.emplace(p.key);
    w.control_lane = p.lane();
    w.bulk_lane = p.lane();
    w.video_lane = p.lane();
    w.queue = std::make_shared<SendQueue>();
    auto [vtx, vrx] = rt::channel<MediaRecord>(2);
    auto [atx, arx] = rt::channel<MediaRecord>(16);
    atx.reset();
    w.video = std::move(vrx);
    w.audio = std::move(arx);
    w.paths = std::make_shared<PathRegistry>(p.host);
    auto queue = w.queue;
    auto done = asio::co_spawn(asio::make_strand(p.rt.executor()), run_host_writer(std::move(w)), asio::use_future);
    // The encoder's side: two records in flight at most, as the video channel allows.
    for (auto& r : records) vtx.send_blocking(r);
    vtx.reset();
    close_session_queue(*queue);
    if (!done.get()) state.SkipWithError("the writer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kRecord));
}

void BM_WriteSessionVideo(benchmark::State& state) {
  Pair p;
  std::vector<MediaRecord> records;
  for (std::size_t i = 0; i < kBatch; ++i) records.push_back(video_record(static_cast<std::uint32_t>(i)));
  for (auto _ : state) {
    state.PauseTiming();
    FrameSealer sealer(p.key);
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> sealed;
    for (auto& r : records)
      sealed.push_back(std::make_shared<const std::vector<std::uint8_t>>(*encode_sealed_frame(r, sealer)));
    auto lane = p.lane();
    state.ResumeTiming();
    on_strand(p.rt, [&]() -> asio::awaitable<void> {
      for (auto& f : sealed) (void)co_await write_session(*lane, f);
      (void)lane->finish();
    }());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kRecord));
}

BENCHMARK(BM_HostWriterVideo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteSessionVideo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessary::link::host
BENCHMARK_MAIN();
