#pragma once
// Send queues: a host session's outgoing messages between many producers and the one writer,
// and the row building block that the controller's per-session command queues reuse. A row
// keeps a FIFO of entries plus a few latest-value slots (only the newest display list or
// cursor visibility is worth sending), bounds what may wait, and wakes its consumer with a
// remembered signal so that a push between its look and its wait is never missed.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/rt/idle_wakeup.h"
#include "proto/frame.h"
#include "proto/host_msg.h"

namespace tessary::link {

// A plain frame (u32 length, body), shared between producer, queue and writer without copies.
using QueuedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

// How a message enters a row: the protocol's send classes (Append, Replace, Latest).
using PushKind = proto::SendClass;

// The largest sealed-frame length field a lane may carry: ciphertext, tag and counter.
inline constexpr std::uint64_t kControlBudget = 65536;
inline constexpr std::uint64_t kVideoBudget = 33554456;  // 32 MiB and one media header
inline constexpr std::uint64_t kBulkBudget = 2097152;
constexpr std::uint64_t frame_budget(proto::LaneKind k) {
  switch (k) {
    case proto::LaneKind::Control: return kControlBudget;
    case proto::LaneKind::Video: return kVideoBudget;
    case proto::LaneKind::Bulk: return kBulkBudget;
  }
  return kControlBudget;
}
// Sealing rewrites the 4-byte prefix and adds a 16-byte tag and an 8-byte counter.
inline constexpr std::uint64_t kSealGrowth = 20;

enum class SendQueueError : std::uint8_t { Full = 0, Closed = 1, TooLarge = 2 };
std::string_view to_string(SendQueueError e);
inline Error to_error(SendQueueError e) { return Error(std::string(to_string(e))); }
// The status byte of the queue's callers: 255 queued, else the error's code.
inline constexpr std::uint8_t kQueued = 255;

struct QueueEntry {
  PushKind kind = PushKind::Append;
  std::uint8_t slot = 0;
  QueuedFrame frame;
};

// Releases the frames of the entries beyond `len`.
void truncate_frame_deque(std::deque<QueueEntry>& entries, std::size_t len);

struct RowLimits {
  std::size_t slots = 0;
  std::size_t max_entries = 32;
  std::optional<std::uint64_t> byte_limit;  // applies once the row holds an entry
  std::uint64_t budget = kControlBudget;    // a frame fits when length + 20 <= budget
};

class QueueRow {
 public:
  explicit QueueRow(RowLimits limits);
  QueueRow(const QueueRow&) = delete;
  QueueRow& operator=(const QueueRow&) = delete;

  // Append or Replace into this row; Latest into slot `slot` (no entry limit applies).
  // The frame is consumed whatever the result.
  std::expected<void, SendQueueError> push(PushKind kind, std::uint8_t slot, QueuedFrame frame);

  // The consumer's step: the next frame, or nothing at the end of the row. One consumer.
  // Throws operation_aborted when cancelled.
  boost::asio::awaitable<std::optional<QueuedFrame>> next();
  // The same for a consumer on a plain thread.
  std::optional<QueuedFrame> next_blocking();
  // Without waiting: a frame, or nothing when the row is empty or has ended (see ended()).
  std::optional<QueuedFrame> try_next();
  bool ended() const;

  // No more pushes; the consumer stops at once; everything queued is released.
  void close();
  // The consumer stops once the row is empty; pushes are still accepted.
  void finish();

  const RowLimits& limits() const { return limits_; }
  std::size_t entry_count() const;
  std::uint64_t queued_bytes() const;

 private:
  enum class Take { Frame, Empty, End };
  Take take_locked(QueuedFrame& out);
  bool idle_locked() const;  // nothing to take: no entry and no slot value

  const RowLimits limits_;
  rt::IdleWakeUp wake_;
  mutable std::mutex m_;
  std::vector<QueuedFrame> slots_;
  std::vector<std::uint32_t> pending_;  // Replace entries still queued, per slot
  std::deque<QueueEntry> entries_;
  std::uint64_t queued_bytes_ = 0;
  bool closed_ = false;
  bool finishing_ = false;
};

// Close a stand-alone row (the controller's queues).
void close_lane_queue(QueueRow& row);

// A host session's queue: row 0 carries the control lane, row 1 the bulk lane.
class SendQueue {
 public:
  static constexpr std::uint8_t kControlRow = 0;
  static constexpr std::uint8_t kBulkRow = 1;
  SendQueue();
  QueueRow& row(std::uint8_t i) { return i == kBulkRow ? bulk_ : control_; }

 private:
  QueueRow control_;
  QueueRow bulk_;
};

struct PushRequest {
  PushKind kind = PushKind::Append;
  std::uint8_t slot = 0;
  std::uint8_t row = 0;
  QueuedFrame frame;
};

std::expected<void, SendQueueError> push_send_queue(SendQueue& q, PushRequest req);
// One message, encoded and placed as its variant says.
inline std::expected<void, SendQueueError> queue_host_msg(SendQueue& q, const proto::HostMsg& m) {
  auto f = proto::encode_frame(m);
  return push_send_queue(q, PushRequest{f.cls, f.slot, f.row, std::move(f.frame)});
}
void close_queue_row(SendQueue& q, std::uint8_t row);

// What every producer holds besides the queue: when the last one goes, both rows finish
// (they drain, then their consumers end), so a session's last Bye still goes out.
class SendQueueProducer {
 public:
  explicit SendQueueProducer(std::shared_ptr<SendQueue> q);
  SendQueue& queue() const { return *guard_->queue; }
  const std::shared_ptr<SendQueue>& shared() const { return guard_->queue; }

 private:
  struct Guard {
    std::shared_ptr<SendQueue> queue;
    ~Guard();
  };
  std::shared_ptr<Guard> guard_;
};
// Finishing both rows, as releasing the last producer handle does.
void close_session_queue(SendQueue& q);

}  // namespace tessary::link
