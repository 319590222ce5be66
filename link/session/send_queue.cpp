/*
 * Holds a session's outgoing frames in two rows, control and bulk, that producers push to and a
 * consumer drains. A row keeps overwritable slot values beside an ordered queue. Pushes and takes
 * work under the row's lock, and a consumer that finds nothing notes it there before waiting, so a
 * later push knows to signal. A row ends in one of two ways: close() throws away what waits and
 * refuses further pushes, while finish() lets the consumer drain it first. When a producer's guard
 * is destroyed, it finishes both rows.
 */
#include "link/session/send_queue.h"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

namespace tessary::link {

std::string_view to_string(SendQueueError e) {
  switch (e) {
    case SendQueueError::Full: return "the session's send queue is full";
    case SendQueueError::Closed: return "the session's send queue is closed";
    case SendQueueError::TooLarge: return "message exceeds its lane's frame budget";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "the session's send queue is closed";
}

void truncate_frame_deque(std::deque<QueueEntry>& entries, std::size_t len) {
  if (entries.size() > len) entries.resize(len);
}

QueueRow::QueueRow(RowLimits limits) : limits_(limits), slots_(limits.slots), pending_(limits.slots, 0) {}

std::expected<void, SendQueueError> QueueRow::push(PushKind kind, std::uint8_t slot, QueuedFrame frame) {
  const std::uint64_t n = frame ? frame->size() : 0;
  const std::uint64_t budget = kind == PushKind::Latest ? kControlBudget : limits_.budget;
  // Checked before the lock and before closed_, so an oversized frame gets TooLarge even on a
  // closed row. A null frame counts as 0 bytes.
  if (n + kSealGrowth > budget) return std::unexpected(SendQueueError::TooLarge);
  QueuedFrame released;  // an older value goes after the lock is dropped
  bool wake = false;
  {
    std::lock_guard lock(m_);
    if (closed_) return std::unexpected(SendQueueError::Closed);
    if (kind == PushKind::Latest) {
      // The older value is never sent. Slot values count toward neither the entries nor the bytes,
      // so this kind of push never reports Full.
      released = std::exchange(slots_.at(slot), std::move(frame));
    } else {
      // The byte limit is skipped while no entry waits, so it can't shut out a single large frame.
      // With 4000000 bytes queued and a limit of 4194304, 194304 more bytes fit exactly and 194305
      // give Full.
      if (entries_.size() >= limits_.max_entries ||
          (!entries_.empty() && limits_.byte_limit && queued_bytes_ + n > *limits_.byte_limit))
        return std::unexpected(SendQueueError::Full);
      // Replace takes its turn in the queue and drops the slot's waiting value as outdated. Its
      // count in pending_ holds back later values of that slot until this entry is out. at()
      // throws on a bad slot before anything has changed.
      if (kind == PushKind::Replace) {
        released = std::move(slots_.at(slot));
        slots_[slot].reset();
        ++pending_[slot];
      }
      entries_.push_back({kind, slot, std::move(frame)});
      queued_bytes_ += n;
    }
    // Read under the lock that also covers found_nothing(), so a consumer either sees this frame
    // or is seen waiting; the signal itself can go after the unlock.
    wake = wake_.take_idle();
  }
  if (wake) wake_.signal();
  return {};
}

bool QueueRow::idle_locked() const {
  return entries_.empty() && std::none_of(slots_.begin(), slots_.end(), [](const QueuedFrame& f) { return f != nullptr; });
}

// Call with m_ held. Suppose a Replace for slot 0 and then A are queued, and a Latest for slot 0
// follows: the takes give the Replace, which brings pending_[0] to 0, then the slot value, then A.
QueueRow::Take QueueRow::take_locked(QueuedFrame& out) {
  if (closed_) return Take::End;
  // Slot values first, except a slot whose newer Replace entry still waits: that Hello goes
  // out before any later display list.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (pending_[i] == 0 && slots_[i]) {
      out = std::move(slots_[i]);
      slots_[i].reset();
      return Take::Frame;
    }
  }
  if (!entries_.empty()) {
    QueueEntry e = std::move(entries_.front());
    entries_.pop_front();
    queued_bytes_ -= e.frame ? e.frame->size() : 0;
    if (e.kind == PushKind::Replace) --pending_[e.slot];
    out = std::move(e.frame);
    return Take::Frame;
  }
  // With no entries left, pending_ is all zero, so no slot value is being held back when End is
  // returned.
  return finishing_ ? Take::End : Take::Empty;
}

// Nothing comes back both for an empty row and for an ended one; ended() tells them apart.
std::optional<QueuedFrame> QueueRow::try_next() {
  std::lock_guard lock(m_);
  QueuedFrame f;
  if (take_locked(f) == Take::Frame) return f;
  return std::nullopt;
}

bool QueueRow::ended() const {
  std::lock_guard lock(m_);
  return closed_ || (finishing_ && idle_locked());
}

boost::asio::awaitable<std::optional<QueuedFrame>> QueueRow::next() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      QueuedFrame f;
      switch (take_locked(f)) {
        case Take::Frame: co_return f;
        case Take::End: co_return std::nullopt;
        // The break leaves the switch, not the loop; the lock goes at the end of the block, before
        // the coroutine suspends.
        case Take::Empty: wake_.found_nothing(); break;
      }
    }
    // A push after the look above has left its signal: this returns at once then.
    co_await wake_.wait();
  }
}

std::optional<QueuedFrame> QueueRow::next_blocking() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      QueuedFrame f;
      switch (take_locked(f)) {
        case Take::Frame: return f;
        case Take::End: return std::nullopt;
        case Take::Empty: wake_.found_nothing(); break;
      }
    }
    wake_.wait_blocking();
  }
}

// Frames are swapped out under the lock and let go after it. The signal is unconditional, so a
// waiting consumer wakes and gets End.
void QueueRow::close() {
  std::deque<QueueEntry> entries;
  std::vector<QueuedFrame> slots;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    entries.swap(entries_);
    slots.swap(slots_);
    slots_.resize(limits_.slots);
    std::fill(pending_.begin(), pending_.end(), 0);
    queued_bytes_ = 0;
  }
  wake_.signal();
  truncate_frame_deque(entries, 0);
}

void QueueRow::finish() {
  {
    std::lock_guard lock(m_);
    finishing_ = true;
  }
  // Wakes a consumer waiting on an empty row, which would otherwise not learn that the row has
  // ended.
  wake_.signal();
}

// Values waiting in slots are not counted.
std::size_t QueueRow::entry_count() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

std::uint64_t QueueRow::queued_bytes() const {
  std::lock_guard lock(m_);
  return queued_bytes_;
}

void close_lane_queue(QueueRow& row) { row.close(); }

// The bulk row has no slots, so a Replace pushed there would throw from at().
SendQueue::SendQueue()
    : control_(RowLimits{.slots = 2, .max_entries = 32, .byte_limit = std::nullopt, .budget = kControlBudget}),
      bulk_(RowLimits{.slots = 0, .max_entries = 32, .byte_limit = 4194304, .budget = kBulkBudget}) {}

std::expected<void, SendQueueError> push_send_queue(SendQueue& q, PushRequest req) {
  // Latest values always belong to the control row's slots.
  std::uint8_t row = req.kind == PushKind::Latest ? SendQueue::kControlRow : req.row;
  return q.row(row).push(req.kind, req.slot, std::move(req.frame));
}

void close_queue_row(SendQueue& q, std::uint8_t row) { q.row(row).close(); }

void close_session_queue(SendQueue& q) {
  // Uses finish() and not close(), so frames already queued can still go out.
  q.row(SendQueue::kControlRow).finish();
  q.row(SendQueue::kBulkRow).finish();
}

SendQueueProducer::SendQueueProducer(std::shared_ptr<SendQueue> q) : guard_(std::make_shared<Guard>()) {
  guard_->queue = std::move(q);
}

SendQueueProducer::Guard::~Guard() {
  if (queue) close_session_queue(*queue);
}

}  // namespace tessary::link
