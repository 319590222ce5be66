// Uploads and downloads of 256 MiB through tessary-relay on loopback, sealed and framed as a
// session carries them, against the raw throughput of one relayed lane in the same run.
// Download: the host's file service reads the file and queues FileOpen/FileData/FileClose;
// a pump seals each frame onto a bulk lane; the controller reads, opens and decodes them.
// Upload: the controller seals 256 KiB FileData frames onto a lane; the host reads, opens and
// decodes them and hands each to the file service, which writes, flushes and moves the file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "link/host/files/files.h"
#include "link/secure/frame.h"
#include "link/session/writer.h"
#include "link/session/lanes.h"
#include "link/transport/relay_connection.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"
#include "tests/relay/session_pair.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::Client;
using testing::Io;
using testing::RelayProcess;

constexpr std::size_t kFileBytes = 256u << 20;

using Pair = testing::SessionPair;
using testing::session_pair;

Secret32 random_key() {
  std::array<std::uint8_t, 32> b;
  std::random_device rd;
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  return Secret32(std::span<const std::uint8_t, 32>(b));
}

// One sealed frame's body, opened; nothing at the end of the lane.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own both
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_sealed(quic::RecvStream& s, FrameOpener& opener) {
  std::uint8_t prefix[4];
  auto n = co_await s.read(prefix);
  if (!n || *n != 4) co_return std::nullopt;
  std::uint32_t len = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 | std::uint32_t(prefix[2]) << 16 |
                      std::uint32_t(prefix[3]) << 24;
  std::vector<std::uint8_t> unit(len);
  auto m = co_await s.read(unit);
  if (!m || *m != len) co_return std::nullopt;
  if (!open_session_frame(opener, unit)) throw std::runtime_error("a frame didn't open");
  co_return unit;
}

asio::awaitable<std::size_t> receive_all(std::unique_ptr<quic::RecvStream> s) {
  std::vector<std::uint8_t> buf(256u << 10);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

// Seconds for kFileBytes on one fresh relayed lane, unsealed and unframed.
double raw_lane(Io& io, Pair& p) {
  auto start = std::chrono::steady_clock::now();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto got = io.run([&]() -> asio::awaitable<std::size_t> {
    auto out = co_await open_lane(p.host.conn(), p.session, LaneKind::Bulk);
    if (!out) co_return 0;
    asio::co_spawn(co_await asio::this_coro::executor, [](std::unique_ptr<quic::SendStream> s) -> asio::awaitable<void> {
      std::vector<std::uint8_t> chunk(256u << 10, 0x5a);
      for (std::size_t sent = 0; sent < kFileBytes; sent += chunk.size())
        if (!co_await s->write(chunk)) co_return;
      (void)s->finish();
      co_await s->wait_acked();
    }(std::move(*out)), asio::detached);
    auto in = co_await p.controller.conn().accept_uni();
    if (!in) co_return 0;
    auto lane = co_await read_lane_header(std::move(*in));
    if (!lane) co_return 0;
    co_return co_await receive_all(std::move(lane->stream));
  }());
  if (got != kFileBytes) throw std::runtime_error("the raw lane lost bytes");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

FileSessionSetup setup_for(const fs::path& uploads) {
  return FileSessionSetup{[uploads] { return FilePlaces{uploads, {}, {}}; }, [] { return FileRights::process(); }, {}};
}

double download(Io& io, Pair& p, const fs::path& file, const fs::path& uploads) {
  auto queue = std::make_shared<SendQueue>();
  auto service = std::make_unique<FileService>(SendQueueProducer(queue), setup_for(uploads));
  Secret32 key = random_key();
  auto start = std::chrono::steady_clock::now();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  std::size_t got = io.run([&]() -> asio::awaitable<std::size_t> {
    auto lane = co_await open_lane(p.host.conn(), p.session, LaneKind::Bulk);
    if (!lane) co_return 0;
    // The host's bulk pump: seal and write what the file service queues.
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](std::shared_ptr<SendQueue> q, std::unique_ptr<quic::SendStream> s, Secret32 k) -> asio::awaitable<void> {
                     FrameSealer sealer(k);
                     while (auto f = co_await q->row(SendQueue::kBulkRow).next()) {
                       auto sealed = encode_sealed_frame(*f, sealer);
                       if (!sealed) co_return;
                       auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*sealed));
                       if (!co_await write_session(*s, shared)) co_return;
                     }
                   }(queue, std::move(*lane), key),
                   asio::detached);
    // Named, not a temporary in the co_await's operand: g++ 12 can destroy such a temporary twice.
    FileRequest request = proto::ControllerMsg::Download{1, file.string()};
    co_await service->handle(std::move(request));
    auto in = co_await p.controller.conn().accept_uni();
    if (!in) co_return 0;
    auto incoming = co_await read_lane_header(std::move(*in));
    if (!incoming) co_return 0;
    FrameOpener opener(key, ReplayMode::Strict);
    std::size_t bytes = 0;
    while (auto body = co_await read_sealed(*incoming->stream, opener)) {
      auto m = proto::decode_host_msg(*body);
      if (!m) co_return 0;
      if (auto d = std::get_if<proto::HostMsg::FileData>(&m->v)) bytes += d->data.size();
      if (std::holds_alternative<proto::HostMsg::FileClose>(m->v)) break;
    }
    co_return bytes;
  }());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  service.reset();
  close_session_queue(*queue);
  if (got != kFileBytes) throw std::runtime_error("the download lost bytes");
  return secs;
}

double upload(Io& io, Pair& p, const fs::path& uploads) {
  auto queue = std::make_shared<SendQueue>();
  auto service = std::make_unique<FileService>(SendQueueProducer(queue), setup_for(uploads));
  Secret32 key = random_key();
  auto start = std::chrono::steady_clock::now();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  bool saved = io.run([&]() -> asio::awaitable<bool> {
    auto lane = co_await open_lane(p.controller.conn(), p.session, LaneKind::Bulk);
    if (!lane) co_return false;
    // The controller: FileOpen, the chunks, FileClose, each sealed onto the lane.
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](std::unique_ptr<quic::SendStream> s, Secret32 k) -> asio::awaitable<void> {
                     FrameSealer sealer(k);
                     // One message at a time, sealed and written; no temporaries in a co_await.
                     proto::ControllerMsg m = proto::FileOpenMsg{1, "upload.bin", kFileBytes};
                     for (std::size_t sent = 0;; sent += kFileChunk) {
                       auto sealed = encode_sealed_frame(proto::encode_controller_msg(m), sealer);
                       if (!sealed) co_return;
                       auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*sealed));
                       auto wrote = co_await write_session(*s, shared);
                       if (!wrote || std::holds_alternative<proto::FileCloseMsg>(m.v)) co_return;
                       if (sent < kFileBytes) {
                         m = proto::FileDataMsg{1, proto::Bytes(kFileChunk, 0x3c)};
                       } else {
                         m = proto::FileCloseMsg{1};
                       }
                     }
                   }(std::move(*lane), key),
                   asio::detached);
    auto in = co_await p.host.conn().accept_uni();
    if (!in) co_return false;
    auto incoming = co_await read_lane_header(std::move(*in));
    if (!incoming) co_return false;
    FrameOpener opener(key, ReplayMode::Strict);
    while (auto body = co_await read_sealed(*incoming->stream, opener)) {
      auto m = proto::decode_controller_msg(*body);
      if (!m) co_return false;
      FileRequest request;
      if (auto o = std::get_if<proto::FileOpenMsg>(&m->v)) request = std::move(*o);
      if (auto d = std::get_if<proto::FileDataMsg>(&m->v)) request = std::move(*d);
      if (auto c = std::get_if<proto::FileCloseMsg>(&m->v)) request = *c;
      bool last = std::holds_alternative<proto::FileCloseMsg>(request);
      co_await service->handle(std::move(request));
      if (last) break;
    }
    auto f = queue->row(SendQueue::kControlRow).try_next();
    if (!f) co_return false;
    auto r = proto::decode_host_msg(proto::ByteView((*f)->data() + 4, (*f)->size() - 4));
    co_return r && std::get_if<proto::HostMsg::FileResult>(&r->v) &&
              std::get<proto::HostMsg::FileResult>(r->v).state == proto::FileState::Saved;
  }());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  service.reset();
  if (!saved) throw std::runtime_error("the upload wasn't saved");
  return secs;
}

void BM_FileTransfer256MiB(benchmark::State& state) {
  Io io(4);
  RelayProcess relay({"--threads", "4"});
  auto p = session_pair(io, relay);
  std::string tmpl = (fs::temp_directory_path() / "tessary-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::path file = dir / "source.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20, 'q');
    for (std::size_t i = 0; i < kFileBytes; i += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  double raw = 0, down = 0, up = 0;
  for (auto _ : state) {
    raw += raw_lane(io, p);
    down += download(io, p, file, dir / "up");
    up += upload(io, p, dir / "up");
    for (const auto& e : fs::directory_iterator(dir / "up")) fs::remove(e.path());
  }
  fs::remove_all(dir);
  double n = static_cast<double>(state.iterations());
  auto mbit = [&](double secs) { return kFileBytes * 8.0 * n / secs / 1e6; };
  state.counters["raw_lane_Mbit_s"] = mbit(raw);
  state.counters["download_Mbit_s"] = mbit(down);
  state.counters["upload_Mbit_s"] = mbit(up);
  state.counters["download_share"] = raw / down;  // goal: at least 0.5
  state.counters["upload_share"] = raw / up;      // goal: at least 0.5
}
BENCHMARK(BM_FileTransfer256MiB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessary::link

BENCHMARK_MAIN();
