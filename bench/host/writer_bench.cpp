// (a) 256 KiB video records through the host writer (sealing, the video branch and its relay
// lane, with the other three branches idle beside it) against write_session of the same records
// sealed beforehand, on the same connection: an in-memory QUIC pair or QUIC over loopback, whose
// other end drains every stream it is given. Both sides run in every iteration, in turns, and
// each starts on an idle connection: what one side left in flight is delivered before the other
// starts, so no side pays for the other's tail.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "bench/controller/ratio_main.h"
#include "bench/transport/loopback.h"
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

using link::bench::median;
using link::bench::on_strand;

MediaRecord video_record(std::uint32_t seq) {
  proto::MediaHeader h;
  h.kind = proto::MediaKind::Video;
  h.seq = seq;
  std::vector<std::uint8_t> payload(kRecord - 24, static_cast<std::uint8_t>(seq));
  return std::make_shared<std::vector<std::uint8_t>>(proto::build_media_frame(h, payload));
}

// The connection under both sides: the in-memory pair (the transport's cost is a copy) or QUIC
// over loopback (the cost a relay or direct connection has).
enum class Conn { Memory = 0, Loopback = 1 };

struct Pair {
  rt::Runtime rt;
  std::optional<link::bench::LoopbackPair> loopback;
  std::shared_ptr<quic::Connection> host, controller;
  std::shared_ptr<rt::TaskSet> drains = std::make_shared<rt::TaskSet>(rt.executor());
  // Bytes written on the host's side by the passes so far, and read by the drains.
  std::uint64_t sent = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
  Secret32 key;
  Pair(unsigned workers, Conn conn) : rt(rt::RuntimeOptions{.workers = workers}) {
    if (conn == Conn::Loopback) {
      loopback = link::bench::connect_loopback(rt);
      host = loopback->sender;
      controller = loopback->receiver;
    } else {
      std::tie(host, controller) = quic::memory_pair(rt.executor(), quic::MemoryOptions{.stream_window = 4u << 20});
    }
    crypto::random_bytes(key.span());
    // The controller's side reads every lane to its end.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends; the destructor waits for the tasks
    drains->spawn([this]() -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await controller->accept_uni();
        if (!s) co_return;
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
        drains->spawn([st = std::shared_ptr<quic::RecvStream>(std::move(*s)), got = received]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(1 << 20);
          for (;;) {
            auto n = co_await st->read_some(buf);
            if (!n || *n == 0) co_return;
            got->fetch_add(*n, std::memory_order_relaxed);
          }
        });
      }
    });
  }
  ~Pair() {
    drains->abort_all();
    on_strand(rt, drains->wait());
    if (loopback) host->close(0, "done");
  }
  // Outside the timed part: waits until the peer has read everything written so far.
  bool settle(std::uint64_t pass_bytes) {
    sent += pass_bytes;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received->load(std::memory_order_relaxed) < sent) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  std::unique_ptr<quic::SendStream> lane() {
    auto s = on_strand(rt, host->open_uni());
    return std::move(*s);
  }
};

using Clock = std::chrono::steady_clock;

// What a pass puts on the connection: each record sealed, with its length prefix.
std::uint64_t sealed_bytes(const std::vector<MediaRecord>& records) {
  std::uint64_t n = 0;
  for (const auto& r : records) n += r->size() + kSealOverhead;
  return n;
}

// The writer with the video branch busy and the other three idle beside it: seconds until it
// has written every record and ended.
double writer_pass(Pair& p, const std::vector<MediaRecord>& records) {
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
  auto t0 = Clock::now();
  auto done = asio::co_spawn(asio::make_strand(p.rt.executor()), run_host_writer(std::move(w)), asio::use_future);
  // The encoder's side: two records in flight at most, as the video channel allows.
  for (const auto& r : records) vtx.send_blocking(r);
  vtx.reset();
  close_session_queue(*queue);
  if (!done.get()) return -1;
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return p.settle(sealed_bytes(records)) ? s : -1;
}

// The same records sealed beforehand, written one after another with write_session.
double write_session_pass(Pair& p, const std::vector<MediaRecord>& records) {
  FrameSealer sealer(p.key);
  std::vector<SharedFrame> sealed;
  for (const auto& r : records)
    sealed.push_back(std::make_shared<const std::vector<std::uint8_t>>(*encode_sealed_frame(r, sealer)));
  auto lane = p.lane();
  auto t0 = Clock::now();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): on_strand waits for the coroutine while the lambda lives
  on_strand(p.rt, [&]() -> asio::awaitable<void> {
    for (auto& f : sealed) (void)co_await write_session(*lane, f);
    (void)lane->finish();
  }());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return p.settle(sealed_bytes(records)) ? s : -1;
}

// Both sides in every iteration, in turns, so that a change of load on the machine falls on
// both alike; the goal is the ratio of their medians. range(0): the connection (0 in memory,
// 1 QUIC over loopback); range(1): the runtime's worker threads.
void BM_HostWriterVideo(benchmark::State& state) {
  Pair p(static_cast<unsigned>(state.range(1)), static_cast<Conn>(state.range(0)));
  std::vector<MediaRecord> records;
  for (std::size_t i = 0; i < kBatch; ++i) records.push_back(video_record(static_cast<std::uint32_t>(i)));
  std::vector<double> writer, bare;
  bool writer_first = false;
  for (auto _ : state) {
    writer_first = !writer_first;
    double b = writer_first ? 0 : write_session_pass(p, records);
    double w = writer_pass(p, records);
    if (writer_first) b = write_session_pass(p, records);
    if (w < 0 || b < 0) {
      state.SkipWithError("a pass failed or its bytes didn't all arrive");
      return;
    }
    state.SetIterationTime(w);
    writer.push_back(w);
    bare.push_back(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kRecord));
  state.counters["writer_ms"] = 1000 * median(writer);
  state.counters["write_session_ms"] = 1000 * median(bare);
  state.counters["vs_write_session"] = median(bare) / median(writer);
}

BENCHMARK(BM_HostWriterVideo)
    ->ArgNames({"loopback", "workers"})
    ->ArgsProduct({{0, 1}, {2, 1}})
    ->Iterations(41)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary::link::host

int main(int argc, char** argv) {
  return tessary::link::bench::run_printing_ratios(argc, argv, "vs_write_session", [](const std::string& args, double r) {
    std::printf("  (a) 256 KiB video records, writer against write_session, %-20s %5.0f%%  (goal >= 80%%: %s)\n",
                args.c_str(), 100 * r, r >= 0.8 ? "met" : "NOT met");
  });
}
