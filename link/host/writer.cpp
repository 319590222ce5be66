#include "link/host/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/rt/runtime.h"
#include "base/rt/timeout.h"
#include "base/rt/wakeup.h"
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

// Records at least this long are sealed off the strand while the record before them is
// written; a shorter one costs less to seal in place than the hand-over would.
constexpr std::size_t kSealBesideMin = 64 * 1024;
// Buffers of written video frames are kept for the next records up to this size: a fresh
// buffer per record costs a page fault on every page it touches, more than sealing it does.
constexpr std::size_t kKeptBufferMax = 4u << 20;
constexpr std::size_t kKeptBuffers = 2;  // the frame being written and the one sealed beside it

using Buffer = std::vector<std::uint8_t>;
// A sealed video frame, held mutable by the video branch so that its buffer (and the shared
// pointer's own block) can be used again once the transport has let go of it.
using OwnedFrame = std::shared_ptr<Buffer>;
using Sealed = Result<OwnedFrame>;

Status seal_record(const MediaRecord& rec, FrameSealer& sealer, Buffer& into) {
  if (!rec) return fail("not a frame");
  return seal_frame_into(sealer, *rec, into);
}

class Writer {
 public:
  explicit Writer(WriterInputs in) : in_(std::move(in)) {}

  asio::awaitable<void> control() {
    check(co_await pump_send_queue(*in_.queue, SendQueue::kControlRow, *in_.control_lane, *in_.control_sealer,
                                   in_.paths.get(), in_.timings.writer_stall));
  }
  asio::awaitable<void> bulk() {
    check(co_await pump_send_queue(*in_.queue, SendQueue::kBulkRow, *in_.bulk_lane, *in_.bulk_sealer, nullptr,
                                   in_.timings.writer_stall));
  }
  // Two coroutines on the branch's strand: one seals each record as soon as it arrives, the
  // other writes the sealed frames in order, so a record is sealed while the one before it is
  // written. The sealing side takes the next record only once the writing side has taken the
  // last one sealed: the branch holds at most one record beyond the one on the wire.
  asio::awaitable<void> video() {
    using namespace asio::experimental::awaitable_operators;
    co_await (seal_video() && write_video());
  }
  asio::awaitable<void> audio();

 private:
  asio::awaitable<void> seal_video();
  asio::awaitable<void> write_video();
  asio::awaitable<Status> try_direct(const std::shared_ptr<quic::Connection>& c, const SharedFrame& sealed);
  OwnedFrame take_buffer();
  void keep_buffer(OwnedFrame& written);

  WriterInputs in_;
  std::vector<OwnedFrame> buffers_;  // of frames written, for the next ones
  // The hand-over from the sealing side to the writing side: one sealed frame, or the end of
  // the records (empty), and a signal back once the writing side has taken it.
  std::optional<std::optional<Sealed>> handed_;
  rt::WakeUp handed_signal_, taken_signal_;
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

OwnedFrame Writer::take_buffer() {
  if (buffers_.empty()) return std::make_shared<Buffer>();
  OwnedFrame b = std::move(buffers_.back());
  buffers_.pop_back();
  return b;
}

void Writer::keep_buffer(OwnedFrame& written) {
  // Only once the transport has let go of it: a copy still held elsewhere keeps its bytes.
  if (written.use_count() == 1 && written->capacity() <= kKeptBufferMax && buffers_.size() < kKeptBuffers)
    buffers_.push_back(std::move(written));
  written.reset();
}

asio::awaitable<void> Writer::seal_video() {
  // Without a runtime's blocking pool (a bare executor) every record is sealed in place.
  const bool beside = rt::has_blocking_pool(co_await asio::this_coro::executor);
  for (;;) {
    auto rec = co_await in_.video.recv();
    if (!rec) break;
    OwnedFrame frame = take_buffer();
    Status st;
    // The counters stay in record order: one record is sealed at a time, and the sealer is
    // never used from two threads at once. The blocking pool rather than the runtime's workers:
    // a seal of a large record would hold a worker, and the network work queued behind it,
    // for as long as it takes. Not cancellable: the seal ends before this frame goes.
    if (beside && *rec && (*rec)->size() >= kSealBesideMin)
      st = co_await rt::blocking([&] { return seal_record(*rec, *in_.video_sealer, *frame); });
    else
      st = seal_record(*rec, *in_.video_sealer, *frame);
    const bool failed = !st;
    handed_.emplace(st ? Sealed(std::move(frame)) : Sealed(std::unexpected(std::move(st.error()))));
    handed_signal_.signal();
    if (failed) co_return;  // the writing side ends the branch with it, after the frames before
    while (handed_) co_await taken_signal_.wait();
  }
  handed_.emplace(std::nullopt);
  handed_signal_.signal();
}

asio::awaitable<void> Writer::write_video() {
  for (;;) {
    while (!handed_) co_await handed_signal_.wait();
    auto next = std::move(*handed_);
    handed_.reset();
    taken_signal_.signal();
    if (!next) break;
    if (!*next) check(std::unexpected(std::move(next->error())));
    OwnedFrame owned = std::move(**next);
    SharedFrame sealed = owned;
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
      // Against the installed connection, not the one media uses: a switch back to the relay
      // while this write stalled must not hide the failure from the path choice.
      in_.paths->raise_failure_if_installed(c);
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
      // The row's last frames (a goodbye) are held by the relay before the session counts as
      // ended: a host that gives up its code next has the relay close its connection, and what
      // was lost on the way then has nothing left to come again on. The session's drain limit
      // bounds the wait.
      (void)co_await lane.wait_acked();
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

namespace {

// Closes both rows however the writer ends: a failed branch, the end of the rows, or the task
// being aborted. Otherwise a producer would go on being told "queued" for a writer that is gone.
struct RowsCloser {
  std::shared_ptr<SendQueue> queue;
  explicit RowsCloser(std::shared_ptr<SendQueue> q) : queue(std::move(q)) {}
  RowsCloser(const RowsCloser&) = delete;
  RowsCloser& operator=(const RowsCloser&) = delete;
  ~RowsCloser() {
    if (!queue) return;
    close_queue_row(*queue, SendQueue::kControlRow);
    close_queue_row(*queue, SendQueue::kBulkRow);
  }
};

}  // namespace

asio::awaitable<Status> run_host_writer(WriterInputs in) {
  RowsCloser closer{in.queue};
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
