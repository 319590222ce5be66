#include "link/host/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/rt/oneshot.h"
#include "base/rt/timeout.h"
#include "link/audio/datagram.h"
#include "link/session/lane_table.h"
#include "link/session/writer.h"
#include "link/session/lanes.h"

namespace tessary::link::host {

namespace {

constexpr const char* kWriterLog = "tessary_link::host::writer";

// How a branch fails the whole writer: the parallel group stops at the first exception.
struct BranchFailed {
  Error error;
};

void check(Status s) {
  if (!s) throw BranchFailed{std::move(s.error())};
}

bool connection_lost(const quic::QuicError& e) {
  using K = quic::ErrorKind;
  return e.kind == K::closed || e.kind == K::application || e.kind == K::transport || e.kind == K::idle_timeout ||
         e.kind == K::certificate || e.kind == K::handshake;
}

// Records at least this long are sealed on another worker while the record before them is
// written; a shorter one costs less to seal in place than the hand-over would.
constexpr std::size_t kSealBesideMin = 64 * 1024;
// Buffers of written video frames are kept for the next records up to this size: a fresh
// buffer per record costs a page fault on every page it touches, more than sealing it does.
constexpr std::size_t kKeptBufferMax = 4u << 20;
constexpr std::size_t kKeptBuffers = 2;  // the frame being written and the one sealed beside it

using Buffer = std::vector<std::uint8_t>;
// Held mutable by the video branch so that its buffer can be taken back once written.
using OwnedFrame = std::shared_ptr<Buffer>;
using Sealed = Result<OwnedFrame>;

// The record sealed into `buf` (its bytes and capacity reused).
Sealed seal_record(const MediaRecord& rec, FrameSealer& sealer, Buffer buf) {
  if (!rec) return fail("not a frame");
  if (auto st = seal_frame_into(sealer, *rec, buf); !st) return std::unexpected(std::move(st.error()));
  return std::make_shared<Buffer>(std::move(buf));
}

// What runs under the branch's strand (the runtime's workers), so that a job posted there
// runs beside the branch; any other executor as it is.
asio::any_io_executor workers_of(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

// The next video record, sealed while the current one is being written: either sealed already,
// or on its way back from a worker of the runtime.
struct SealedAhead {
  std::optional<Sealed> ready;
  std::optional<rt::OneShotReceiver<Sealed>> pending;
};

class Writer {
 public:
  explicit Writer(WriterInputs in)
      : in_(std::move(in)), video_sealer_(std::make_shared<FrameSealer>(std::move(*in_.video_sealer))) {
    in_.video_sealer.reset();
  }

  asio::awaitable<void> control() {
    check(co_await pump_send_queue(*in_.queue, SendQueue::kControlRow, *in_.control_lane, *in_.control_sealer,
                                   in_.paths.get(), in_.timings.writer_stall));
  }
  asio::awaitable<void> bulk() {
    check(co_await pump_send_queue(*in_.queue, SendQueue::kBulkRow, *in_.bulk_lane, *in_.bulk_sealer, nullptr,
                                   in_.timings.writer_stall));
  }
  asio::awaitable<void> video();
  asio::awaitable<void> audio();

 private:
  asio::awaitable<Status> try_direct(const std::shared_ptr<quic::Connection>& c, const SharedFrame& sealed);
  SealedAhead seal_ahead(MediaRecord rec, const asio::any_io_executor& ex);
  Buffer take_buffer();
  void keep_buffer(OwnedFrame& written);

  WriterInputs in_;
  // Shared with the one sealing job that may be running beside the video branch: the job owns
  // what it touches, so a writer torn down mid-job leaves it nothing dangling.
  std::shared_ptr<FrameSealer> video_sealer_;
  std::vector<Buffer> buffers_;  // of frames written, for the next ones
  std::shared_ptr<quic::Connection> direct_conn_;  // the cached direct video lane's connection
  std::unique_ptr<quic::SendStream> direct_lane_;
  AudioHistory history_;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the video branch, which holds both
asio::awaitable<Status> Writer::try_direct(const std::shared_ptr<quic::Connection>& c, const SharedFrame& sealed) {
  if (direct_conn_ != c || !direct_lane_) {
    auto lane = co_await open_lane(*c, in_.session_id, proto::LaneKind::Video, in_.timings.lane_open);
    if (!lane) co_return std::unexpected(std::move(lane.error()));
    direct_lane_ = std::move(*lane);
    direct_conn_ = c;
  }
  auto w = co_await rt::with_timeout(in_.timings.direct_video, direct_lane_->write(*sealed));
  if (!w) co_return fail("the direct path stalled");
  if (!*w) co_return std::unexpected(w->error().to_error());
  co_return Status{};
}

Buffer Writer::take_buffer() {
  if (buffers_.empty()) return {};
  Buffer b = std::move(buffers_.back());
  buffers_.pop_back();
  return b;
}

void Writer::keep_buffer(OwnedFrame& written) {
  // Only once the transport has let go of it: a copy still held elsewhere keeps its bytes.
  if (written.use_count() == 1 && written->capacity() <= kKeptBufferMax && buffers_.size() < kKeptBuffers)
    buffers_.push_back(std::move(*written));
  written.reset();
}

SealedAhead Writer::seal_ahead(MediaRecord rec, const asio::any_io_executor& ex) {
  // The runtime's own workers, not the strand: an idle one takes the job at once. Only one job
  // runs at a time and the branch awaits it before sealing again, so the counters stay in
  // record order and the sealer is never used from two threads at once.
  if (!rec || rec->size() < kSealBesideMin)
    return {seal_record(rec, *video_sealer_, take_buffer()), std::nullopt};
  rt::OneShot<Sealed> done;
  auto job = [tx = std::move(done.sender), rec = std::move(rec), sealer = video_sealer_,
              buf = take_buffer()]() mutable { tx.send(seal_record(rec, *sealer, std::move(buf))); };
  asio::post(workers_of(ex), std::move(job));
  return {std::nullopt, std::move(done.receiver)};
}

asio::awaitable<void> Writer::video() {
  auto ex = co_await asio::this_coro::executor;
  std::optional<SealedAhead> ahead;
  for (;;) {
    std::optional<Sealed> next;
    if (ahead && ahead->ready) {
      next = std::move(ahead->ready);
    } else if (ahead) {
      next = co_await ahead->pending->recv();
      if (!next) next.emplace(fail("sealing a video record was abandoned"));  // the job always answers
    } else {
      auto rec = co_await in_.video.recv();
      if (!rec) break;
      next = seal_record(*rec, *video_sealer_, take_buffer());
    }
    ahead.reset();
    if (!*next) check(std::unexpected(std::move(next->error())));
    OwnedFrame owned = std::move(**next);
    SharedFrame sealed = owned;
    // A record that waits already is sealed while this one is written: at most one ahead, and
    // it is written next whatever path this one takes.
    if (auto more = in_.video.try_recv()) ahead = seal_ahead(std::move(*more), ex);
    if (auto c = in_.paths->direct_connection()) {
      auto d = co_await try_direct(c, sealed);
      if (d) {
        sealed.reset();
        keep_buffer(owned);
        continue;  // the relay doesn't carry it
      }
      TLOG_DEBUG(kWriterLog, "writing video to the direct path failed: {}", d.error().to_string());
      if (direct_lane_) direct_lane_->reset(0);
      direct_lane_.reset();
      direct_conn_.reset();
      if (in_.paths->direct_connection() == c) in_.paths->raise_failure();
    }
    check(co_await write_session(*in_.video_lane, std::move(sealed), in_.timings.writer_stall));
    keep_buffer(owned);
  }
  auto fin = in_.video_lane->finish();
  if (direct_lane_) (void)direct_lane_->finish();
  direct_lane_.reset();
  if (!fin) check(std::unexpected(fin.error().to_error()));
}

asio::awaitable<void> Writer::audio() {
  for (;;) {
    auto rec = co_await in_.audio.recv();
    if (!rec) break;
    std::size_t len = (*rec)->size();
    auto body = pack_audio_datagram(history_, AudioPacket::after_length_prefix(std::move(*rec)));
    if (!body) {
      TLOG_DEBUG(kWriterLog, "dropped an audio packet too large for a datagram", log::field("len", len));
      continue;
    }
    auto direct = in_.paths->direct_connection();
    auto sealed = seal_datagram(*in_.audio_sealer, in_.session_id, kAudioDatagram, *body);
    if (!sealed) check(std::unexpected(std::move(sealed.error())));
    quic::Connection& conn = direct ? *direct : *in_.paths->relay();
    if (auto s = conn.send_datagram(*sealed); !s) {
      if (!direct && connection_lost(s.error())) check(std::unexpected(s.error().to_error()));
      TLOG_DEBUG(kWriterLog, "dropped an audio packet: {}", s.error().to_string());
    }
  }
  history_.clear();
}

}  // namespace

// The writer task owns the queue, the lane, the sealer and the registry, and awaits each pump.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<Status> pump_send_queue(SendQueue& queue, std::uint8_t row, quic::SendStream& lane,
                                        FrameSealer& sealer, PathRegistry* paths, std::chrono::milliseconds stall) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  QueueRow& r = queue.row(row);
  for (;;) {
    auto frame = co_await r.next();
    if (!frame) {
      auto fin = lane.finish();
      close_queue_row(queue, row);
      if (!fin) co_return std::unexpected(fin.error().to_error());
      co_return Status{};
    }
    auto sealed = encode_sealed_frame(*frame, sealer);
    if (!sealed) {
      close_queue_row(queue, row);
      co_return std::unexpected(std::move(sealed.error()));
    }
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*sealed));
    if (paths) paths->send_on_direct(shared);
    if (auto w = co_await write_session(lane, shared, stall); !w) {
      close_queue_row(queue, row);
      co_return w;
    }
  }
}

asio::awaitable<Status> run_host_writer(WriterInputs in) {
  Writer w(std::move(in));
  auto ex = co_await asio::this_coro::executor;
  try {
    auto [order, e1, e2, e3, e4] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, w.control(), asio::deferred),
                                                         asio::co_spawn(ex, w.bulk(), asio::deferred),
                                                         asio::co_spawn(ex, w.video(), asio::deferred),
                                                         asio::co_spawn(ex, w.audio(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    // The branch that ended first decides; the others were cancelled because of it.
    const std::exception_ptr* errors[] = {&e1, &e2, &e3, &e4};
    for (std::size_t i : order) {
      if (*errors[i]) std::rethrow_exception(*errors[i]);
    }
  } catch (BranchFailed& f) {
    co_return std::unexpected(std::move(f.error));
  }
  co_return Status{};
}

}  // namespace tessary::link::host
