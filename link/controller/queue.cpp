/*
 * Shapes messages into encoded frames, holds them under one lock and hands them to the consumer.
 * Input is merged and split in queue_controller_msg, then push_command_queue encodes each message
 * before locking and replaces the settings slot, folds into the newest entry or appends. The
 * consumer awaits next(), which retries pop_command until it yields a frame or the closed state.
 * bytes_ must equal the frame sizes in entries_, the settings slot not counted, so each change to
 * one adjusts the other. Closing is final.
 */
#include "link/controller/queue.h"

#include <limits>
#include <utility>

#include "base/log.h"
#include "link/session/merge.h"

namespace tessary::link {

namespace {

using proto::ControllerMsg;
using proto::InputEvent;
using proto::Problem;

constexpr const char* kQueueLog = "tessary_link::controller::queue";

// Adds in 64 bits and clamps: 2147483647 plus 1 stays 2147483647 instead of wrapping into motion
// the opposite way.
std::int32_t sat_add(std::int32_t a, std::int32_t b) {
  std::int64_t s = std::int64_t{a} + b;
  if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(s);
}

// Only key codes and text count by length; other events are covered by kInputEventOverhead.
std::size_t event_text_len(const InputEvent& e) {
  if (auto* k = std::get_if<InputEvent::Key>(&e.v)) return k->code.size();
  if (auto* t = std::get_if<InputEvent::Text>(&e.v)) return t->text.size();
  return 0;
}

Problem lane_budget() { return Problem::failed("controller message exceeds its lane budget"); }

// Consecutive moves keep the last position; consecutive deltas add up. In place: a key press
// must not pay for a second event list.
void merge_neighbours(std::vector<InputEvent>& events) {
  // n counts the events kept, i the ones read. Move A, move B, key, move C becomes B, key, C: the
  // key keeps the positions around it apart.
  std::size_t n = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (n > 0) {
      auto& last = events[n - 1];
      if (auto* m = std::get_if<InputEvent::MouseMove>(&events[i].v)) {
        if (auto* lm = std::get_if<InputEvent::MouseMove>(&last.v)) {
          *lm = *m;
          continue;
        }
      } else if (auto* d = std::get_if<InputEvent::MouseDelta>(&events[i].v)) {
        if (auto* ld = std::get_if<InputEvent::MouseDelta>(&last.v)) {
          ld->dx = sat_add(ld->dx, d->dx);
          ld->dy = sat_add(ld->dy, d->dy);
          continue;
        }
      }
    }
    // Skipped until something has been merged away, since moving an event onto itself could lose
    // its text.
    if (n != i) events[n] = std::move(events[i]);
    ++n;
  }
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(n), events.end());
}

struct Batch {
  std::vector<InputEvent> events;
  std::size_t estimate = 0;
};

// Leaves the batch empty and reusable whether or not the push succeeds.
Outcome push_batch(CommandQueue& q, Batch& b, std::uint64_t t) {
  ControllerMsg m{ControllerMsg::Input{t, std::move(b.events)}};
  b.events.clear();
  b.estimate = 0;
  return q.push_command_queue(m);
}

// Flushes first when the event would bring the estimate to the limit: at 65000, a 400-byte text
// adds 464 and starts a new batch. The longest piece counts 64 + 65344 = 65408, one below the
// limit, so a lone event fits.
Outcome batch_input_event(Batch& b, CommandQueue& q, std::uint64_t t, InputEvent e) {
  std::size_t len = event_text_len(e);
  if (len > kTextPieceMax) return std::unexpected(Problem::failed("input event exceeds the control lane budget"));
  std::size_t add = kInputEventOverhead + len;
  if (!b.events.empty() && b.estimate + add >= kInputBatchEstimateLimit) {
    if (auto r = push_batch(q, b, t); !r) return r;
  }
  b.events.push_back(std::move(e));
  b.estimate += add;
  return {};
}

bool utf8_continuation(std::uint8_t c) { return (c & 0xC0) == 0x80; }

}  // namespace

ControllerMsg make_delta_input(std::uint64_t t, std::int32_t dx, std::int32_t dy) {
  return ControllerMsg{ControllerMsg::Input{t, {InputEvent{InputEvent::MouseDelta{dx, dy}}}}};
}

namespace {

// Only control-lane variants, and only frames that fit the lane. `out` is left empty on refusal.
bool encode_control_frame(const ControllerMsg& m, proto::Bytes& out) {
  if (m.lane() != proto::LaneKind::Control) return false;
  out = proto::encode_controller_msg(m);
  if (out.size() <= kControlLaneFrameMax) return true;
  out = {};
  return false;
}

}  // namespace

std::expected<proto::Bytes, Problem> encode_for_control_lane(const ControllerMsg& m) {
  proto::Bytes frame;
  if (!encode_control_frame(m, frame)) return std::unexpected(lane_budget());
  return frame;
}

CommandQueue::CommandQueue(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

Outcome CommandQueue::push_command_queue(const ControllerMsg& m) {
  // Everything but the bookkeeping happens before the lock: the kind, the frame and the stamp.
  QueueEntry e;
  const bool settings = std::holds_alternative<ControllerMsg::Settings>(m.v);
  if (auto* in = std::get_if<ControllerMsg::Input>(&m.v)) {
    e.t = in->t;
    e.kind = EntryKind::Input;
    // Only a lone move or delta may merge later; an Input with several events stays whole. The
    // delta's amounts are kept beside the frame so that merging need not decode it.
    if (in->events.size() == 1) {
      if (std::holds_alternative<InputEvent::MouseMove>(in->events[0].v)) {
        e.kind = EntryKind::Move;
      } else if (auto* d = std::get_if<InputEvent::MouseDelta>(&in->events[0].v)) {
        e.kind = EntryKind::Delta;
        e.dx = d->dx;
        e.dy = d->dy;
      }
    }
  }
  if (!encode_control_frame(m, e.frame)) return std::unexpected(lane_budget());
  // The one clock read of a push. The settings slot has no age.
  if (!settings) e.enqueued = now();

  std::unique_lock lk(mu_);
  if (closed_) return std::unexpected(Problem::of(proto::ProblemKind::SessionEnded));
  // Read under the lock that also covers the consumer's found_nothing(), so no push can fall
  // between an empty take and its idle mark.
  const bool was_idle = wake_.take_idle();
  if (settings) {
    // Overwrites any settings still waiting, and skips the limits below because the slot holds one
    // frame at most.
    settings_ = std::move(e.frame);
    lk.unlock();
    if (was_idle) wake();
    return {};
  }
  // Only the newest entry may merge, so motion never crosses a key or another message. A move
  // replaces its predecessor, stamp included. Deltas add up, (3, -1) then (2, 4) giving (5, 3),
  // and keep the first one's times so that steady motion cannot hide its age.
  if ((e.kind == EntryKind::Move || e.kind == EntryKind::Delta) && !entries_.empty() && entries_.back().kind == e.kind) {
    QueueEntry last = std::move(entries_.back());
    entries_.pop_back();
    bytes_ -= last.frame.size();
    if (e.kind == EntryKind::Delta) {
      e.dx = sat_add(last.dx, e.dx);
      e.dy = sat_add(last.dy, e.dy);
      e.t = last.t;
      e.enqueued = last.enqueued;
      // The frame encoded earlier holds only the new delta, so the sum needs its own.
      e.frame = proto::encode_controller_msg(make_delta_input(e.t, e.dx, e.dy));
    }
  }
  // Logged once the lock is dropped.
  std::optional<std::size_t> dropped;
  bool overflow = false;
  // With 128 entries waiting, the next push gives up the queued input. If the rest is still too
  // much, the queue closes for good and the consumer learns why from overflowed.
  if (full_locked(e.frame.size())) {
    dropped = drop_queued_input_locked();
    if (full_locked(e.frame.size())) {
      closed_ = overflowed_ = overflow = true;
      entries_.clear();
      settings_.reset();
      bytes_ = 0;
    }
  }
  if (!overflow) {
    bytes_ += e.frame.size();
    // A full circular buffer overwrites its oldest entry on push_back, so it must grow first.
    make_room_locked();
    entries_.push_back(std::move(e));
  }
  lk.unlock();
  if (dropped)
    TLOG_WARN(kQueueLog, "controller command queue full, dropped the queued input", log::field("dropped", *dropped));
  if (overflow) {
    wake();
    return std::unexpected(Problem::failed("controller command queue overflow"));
  }
  if (was_idle) wake();
  return {};
}

// Needs the lock held. Compacts the other messages in place, in order, and puts one release-all
// ahead of them if any input was removed, as a dropped event may have been a key's release. Its
// fresh stamp keeps it from being stale at once.
std::size_t CommandQueue::drop_queued_input_locked() {
  std::size_t removed = 0, kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].kind == EntryKind::Other) {
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    } else {
      bytes_ -= entries_[i].frame.size();
      ++removed;
    }
  }
  while (entries_.size() > kept) entries_.pop_back();
  if (removed > 0) {
    ControllerMsg release{ControllerMsg::Input{link_clock_us(), {InputEvent{InputEvent::ReleaseAll{}}}}};
    auto frame = proto::encode_controller_msg(release);
    bytes_ += frame.size();
    make_room_locked();
    entries_.push_front(QueueEntry{now(), 0, 0, link_clock_us(), EntryKind::Input, std::move(frame)});
  }
  return removed;
}

CommandQueue::Taken CommandQueue::pop_command() {
  Taken out;
  std::size_t stale = 0;
  {
    std::lock_guard lk(mu_);
    stale = take_locked(out);
  }
  if (stale > 0) TLOG_WARN(kQueueLog, "dropped stale input queued for more than {}", "2s", log::field("dropped", stale));
  return out;
}

std::size_t CommandQueue::take_locked(Taken& out) {
  if (closed_) {
    out.what = Taken::What::Closed;
    out.overflowed = overflowed_;
    return 0;
  }
  // The clock is read only when input waits: the oldest input entry alone decides.
  std::size_t stale = 0;
  // Entries are in age order, so the first input found is the oldest. If it has waited over 2 s,
  // all queued input goes, newer events too: input from 0 s and 1.9 s is dropped together at 2.1
  // s. The release-all can then leave in this same take.
  for (std::size_t i = 0, n = entries_.size(); i < n; ++i) {
    if (entries_[i].kind == EntryKind::Other) continue;
    if (now() - entries_[i].enqueued > kStaleInput) stale = drop_queued_input_locked();
    break;
  }
  // Settings overtake entries that were queued before them.
  if (settings_) {
    out.what = Taken::What::Frame;
    out.frame = std::move(*settings_);
    settings_.reset();
  } else if (!entries_.empty()) {
    out.what = Taken::What::Frame;
    out.frame = std::move(entries_.front().frame);
    bytes_ -= out.frame.size();
    entries_.pop_front();
  } else {
    wake_.found_nothing();
  }
  return stale;
}

// A wake is only a hint, so the queue is looked at again each time.
boost::asio::awaitable<CommandQueue::Taken> CommandQueue::next() {
  for (;;) {
    auto taken = pop_command();
    if (taken.what != Taken::What::Nothing) co_return taken;
    co_await wake_.wait();
  }
}

// Leaves overflowed_ alone, so the consumer can tell this close from an overflow.
void CommandQueue::close_lane_queue() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    entries_.clear();
    settings_.reset();
    bytes_ = 0;
  }
  wake();
}

bool CommandQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}
std::size_t CommandQueue::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}
std::size_t CommandQueue::byte_total() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

Outcome queue_controller_msg(CommandQueue& q, ControllerMsg m) {
  auto* in = std::get_if<ControllerMsg::Input>(&m.v);
  if (!in) return q.push_command_queue(m);
  // One event needs no merging and fits whole (a key code is never that long).
  if (in->events.size() == 1 && event_text_len(in->events[0]) < kInputBatchEstimateLimit - kInputEventOverhead)
    return q.push_command_queue(m);
  // Merged in place, and pushed as it is when it fits: a click must not pay for a second message.
  if (in->events.size() > 1) merge_neighbours(in->events);
  // An Input that arrived without events succeeds and queues nothing.
  if (in->events.empty()) return {};
  std::size_t estimate = 0;
  for (const auto& e : in->events) estimate += kInputEventOverhead + event_text_len(e);
  if (estimate < kInputBatchEstimateLimit) return q.push_command_queue(m);

  // Every batch carries the original message's time.
  const std::uint64_t t = in->t;
  auto events = std::move(in->events);
  Batch b;
  for (auto& e : events) {
    auto* text = std::get_if<InputEvent::Text>(&e.v);
    // Only text is cut; a key code over the piece limit is refused by batch_input_event.
    if (!text || text->text.size() <= kTextPieceMax) {
      if (auto r = batch_input_event(b, q, t, std::move(e)); !r) return r;
      continue;
    }
    // Cut long text at character boundaries so every piece is valid UTF-8 on its own.
    std::string_view rest = text->text;
    while (!rest.empty()) {
      // Starts at the limit and backs up until the next piece begins on a character. In text of
      // three-byte characters, 65344 falls inside one, so the piece ends at 65343.
      std::size_t n = std::min(rest.size(), kTextPieceMax);
      while (n < rest.size() && n > 0 && utf8_continuation(static_cast<std::uint8_t>(rest[n]))) --n;
      if (n == 0) n = std::min(rest.size(), kTextPieceMax);  // no boundary at all: not UTF-8, cut anyway
      InputEvent piece{InputEvent::Text{std::string(rest.substr(0, n))}};
      rest.remove_prefix(n);
      if (auto r = batch_input_event(b, q, t, std::move(piece)); !r) return r;
    }
  }
  if (b.events.empty()) return {};
  return push_batch(q, b, t);
}

// The callback shares ownership, so the queue lives as long as it does. After closing, its
// messages are dropped silently.
std::function<void(ControllerMsg)> queue_message_sink(std::shared_ptr<CommandQueue> q) {
  return [q = std::move(q)](ControllerMsg m) { (void)queue_controller_msg(*q, std::move(m)); };
}

}  // namespace tessary::link
