/*
 * Paces a video sender by the acknowledgements that come back. Each recorded frame waits in the
 * in-flight queue until an acknowledgement settles it; that yields a round trip and a queueing
 * delay, which lower, hold or raise the rate, and a published copy of the rate follows in coarser
 * steps. Rate and round trip also size the byte window that admits the next frame. The
 * controller's state sits behind one mutex, while a change counter and a condition variable wake a
 * refused sender to ask again.
 */
#include "link/session/flow.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessary::link {
namespace {

using Ms = std::chrono::duration<double, std::milli>;

// Sequence numbers wrap: a is newer than b when the difference, read signed, is positive.
bool newer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

double ms(FlowClock::duration d) { return Ms(d).count(); }

std::uint64_t arrival_gap(std::uint64_t older, std::uint64_t newer_t) { return newer_t > older ? newer_t - older : 0; }

constexpr std::uint64_t kDelaySpanUs = 1'000'000;
constexpr std::uint64_t kRateSpanUs = 100'000;

}  // namespace

FlowState::View FlowState::view() const {
  std::lock_guard lock(m_);
  return View{rate_,        max_,          published_,         adaptive_,         limited_,
              in_flight_.size(), bytes_in_flight_, last_sent_, highest_acked_, srtt_,
              window_min(rtt_), backoff_,     capacity_,          hold_until_,       delays_.size()};
}

void FlowState::bump() {
  {
    // Raised under the lock: a waiter that found the old value can't miss this change.
    std::lock_guard lock(m_);
    counter_.fetch_add(1, std::memory_order_acq_rel);
  }
  cv_.notify_all();
}

void FlowState::wake_all() {
  counter_.fetch_add(1, std::memory_order_acq_rel);
  cv_.notify_all();
}

std::uint32_t FlowState::wait_change(std::uint32_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, timeout, [&] { return counter_.load(std::memory_order_acquire) != seen; });
  return counter_.load(std::memory_order_acquire);
}

void flow_set_target(FlowState& f, std::uint32_t kbps, bool adaptive) {
  {
    std::lock_guard lock(f.m_);
    // Repeating the current target keeps the learned rate, backoff and capacity; only a different
    // one starts over.
    if (kbps != f.max_) {
      f.backoff_.reset();
      f.capacity_.reset();
      f.last_increase_.reset();
      f.hold_until_.reset();
      f.rate_ = kbps;
      f.max_ = kbps;
      f.published_ = kbps;
    }
    f.adaptive_ = adaptive;
  }
  f.bump();
}

std::uint32_t flow_target(FlowState& f) {
  std::lock_guard lock(f.m_);
  return f.adaptive_ ? f.published_ : f.max_;
}

std::uint32_t flow_record_sent(FlowState& f, std::uint64_t size, FlowInstant now) {
  std::lock_guard lock(f.m_);
  std::uint32_t seq = f.last_sent_ + 1;
  // With nothing outstanding, whatever was sent before counts as settled, so a late
  // acknowledgement of a withdrawn frame is stale.
  if (f.in_flight_.empty()) f.highest_acked_ = f.last_sent_;
  f.last_sent_ = seq;
  // bytes_before leaves this frame out, so the difference between two frames covers the older one
  // and those in between, not the newer.
  f.in_flight_.push_back({now, size, f.total_sent_, seq});
  f.bytes_in_flight_ += size;
  f.total_sent_ += size;
  return seq;
}

void flow_record_ack(FlowState& f, std::uint32_t seq) {
  {
    std::lock_guard lock(f.m_);
    auto it = std::find_if(f.in_flight_.begin(), f.in_flight_.end(), [&](const SentFrame& s) { return s.seq == seq; });
    if (it != f.in_flight_.end()) {
      f.bytes_in_flight_ -= it->size;
      f.total_sent_ -= it->size;
      f.in_flight_.erase(it);
    }
  }
  f.bump();
}

bool FlowState::may_send_locked(std::uint64_t bytes) {
  // With nothing in flight a frame of any size may go; otherwise one larger than the window would
  // never be sent.
  if (in_flight_.empty()) return true;
  if (in_flight_.size() >= kFlowMaxInFlight) {
    limited_ = true;
    return false;
  }
  auto min_rtt = window_min(rtt_);
  double r = min_rtt ? *min_rtt + 50.0 : 150.0;
  // kbit/s times ms gives bits, and 0.125 turns them into bytes: 0.125 x 4000 x 150 = 75000.
  double w = 0.125 * rate_ * r;
  std::uint64_t window;
  if (!(w > 0)) {
    window = 0;  // negative or NaN
  } else if (w >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    window = std::numeric_limits<std::uint64_t>::max();
  } else {
    window = static_cast<std::uint64_t>(w);
  }
  window = std::clamp(window, kFlowMinWindow, kFlowMaxWindow);
  if (bytes_in_flight_ + bytes > window) {
    limited_ = true;
    return false;
  }
  return true;
}

bool flow_may_send(FlowState& f, std::uint64_t bytes) {
  std::lock_guard lock(f.m_);
  return f.may_send_locked(bytes);
}

std::optional<FlowInstant> flow_oldest_unacked(FlowState& f) {
  std::lock_guard lock(f.m_);
  if (f.in_flight_.empty()) return std::nullopt;
  return f.in_flight_.front().sent;
}

void FlowState::on_ack_locked(std::uint32_t seq, std::uint64_t arrived, FlowInstant now) {
  if (!newer(seq, highest_acked_) || newer(seq, last_sent_)) return;
  highest_acked_ = seq;
  if (in_flight_.empty()) return;

  std::optional<SentFrame> entry;
  // One acknowledgement settles the earlier frames too, but only the frame it names supplies a
  // sample; if that one was withdrawn, nothing is measured.
  while (!in_flight_.empty() && !newer(in_flight_.front().seq, seq)) {
    const SentFrame& s = in_flight_.front();
    bytes_in_flight_ -= s.size;
    if (s.seq == seq) entry = s;
    in_flight_.pop_front();
  }
  if (!entry) return;

  if (ignore_through_) {
    if (!newer(seq, *ignore_through_)) return;
    ignore_through_.reset();
  }

  // Round trip.
  double sample = ms(now - entry->sent);
  srtt_ = srtt_ == 0 ? sample : 0.125 * sample + 0.875 * srtt_;
  window_min_push(rtt_, sample, now);

  // One-way offset against the smallest of the last 10 s: what's above it is queueing.
  double sent_ms = entry->sent > base_ ? ms(entry->sent - base_) : 0.0;
  // The unknown difference between the two clocks is in this offset and in the window's minimum
  // alike, so subtracting them cancels it.
  double o = static_cast<double>(arrived) / 1000.0 - sent_ms;
  window_min_push(offset_, o, now);
  double q = o - *window_min(offset_);

  if (!delays_.empty() && arrival_gap(delays_.back().arrival, arrived) > kDelaySpanUs) delays_.clear();
  delays_.push_back({arrived, entry->bytes_before, q});
  while (!delays_.empty() && arrival_gap(delays_.front().arrival, arrived) > kDelaySpanUs) delays_.pop_front();

  const std::size_t n = delays_.size();
  if (n < 3) return;
  // Taking the smallest of three keeps a single late frame from passing for a queue: 0, 40, 40
  // gives 0.
  double d = std::min({delays_[n - 1].queueing, delays_[n - 2].queueing, delays_[n - 3].queueing});

  // Busy rate: what went through while a queue stood between neighbouring arrivals.
  std::uint64_t busy_bytes = 0, busy_us = 0;
  for (std::size_t i = n - std::min<std::size_t>(4, n) + 1; i < n; ++i) {
    const DelaySample& older = delays_[i - 1];
    const DelaySample& newer_s = delays_[i];
    std::uint64_t gap = arrival_gap(older.arrival, newer_s.arrival);
    // A queue at least as long as the gap means the link had no idle time in between: 40 ms of
    // queueing counts over a 10 ms gap, not over 50 ms.
    if (newer_s.queueing * 1000.0 >= static_cast<double>(gap)) {
      busy_bytes += newer_s.bytes_before - older.bytes_before;
      busy_us += gap;
    }
  }
  std::optional<double> busy;
  if (busy_bytes != 0 && busy_us != 0) busy = static_cast<double>(busy_bytes) * 8000.0 / static_cast<double>(busy_us);

  std::uint64_t span = arrival_gap(delays_.front().arrival, delays_.back().arrival);
  std::optional<double> delivered;
  if (span >= kRateSpanUs)
    delivered = static_cast<double>(delays_.back().bytes_before - delays_.front().bytes_before) * 8000.0 /
                static_cast<double>(span);

  // A refusal since the last full update is used up here; it lowers the delay that triggers a
  // decrease from 30 ms to 10 ms.
  bool was_limited = limited_;
  limited_ = false;
  bool in_hold = hold_until_ && now < *hold_until_;
  auto hold = std::chrono::duration_cast<FlowClock::duration>(
      std::chrono::duration<double>(std::clamp((srtt_ + d) / 1000.0, 0.1, 1.0)));

  if (d > 30 || (d > 10 && was_limited)) {
    last_increase_.reset();
    if (in_hold) return;
    if (backoff_ && d < 0.8 * backoff_->delay) {
      // The previous decrease is draining the queue.
      backoff_->delay = d;
      hold_until_ = now + hold;
      return;
    }
    if (backoff_ && d <= 1.1 * backoff_->delay && backoff_->count >= 2) {
      // Two decreases changed nothing: the minimum offset is stale.
      backoff_.reset();
      hold_until_.reset();
      // Seeding the emptied window with the current offset makes that offset the new zero for
      // queueing.
      offset_.clear();
      window_min_push(offset_, o, now);
      delays_.clear();
      return;
    }
    if (busy) capacity_ = *busy;
    rate_ = flow_decreased_rate(rate_, max_, busy);
    backoff_ = Backoff{backoff_ ? backoff_->count + 1 : 1, d};
    hold_until_ = now + hold;
  } else if (d < 10) {
    backoff_.reset();
    if (in_hold) {
      last_increase_.reset();
      return;
    }
    // Growth counts the time since the last clear update, at most 0.2 s and none on the first, so
    // a pause can't cause a jump.
    double t = last_increase_ ? std::min(std::chrono::duration<double>(now - *last_increase_).count(), 0.2) : 0.0;
    last_increase_ = now;
    // Rises only while at least half the rate gets through; a sender that uses less hasn't tested
    // the path.
    if (delivered && *delivered >= 0.5 * rate_) {
      if (capacity_) {
        double c = *capacity_;
        // Growth slows near the measured capacity: with 3000, it is 4 % per second from 2700 up
        // and 15 % below. Past 3600 the measurement is dropped.
        double k = rate_ >= 0.9 * c ? 0.04 : 0.15;
        rate_ = std::min(100.0 * t + (1.0 + k * t) * rate_, static_cast<double>(max_));
        if (rate_ > 1.2 * c) capacity_.reset();
      } else {
        rate_ = std::min(100.0 * t + (1.0 + 0.15 * t) * rate_, static_cast<double>(max_));
      }
    }
  } else {
    last_increase_.reset();
  }

  published_ = flow_publish(published_, rate_, max_);
}

void flow_on_ack(FlowState& f, std::uint32_t seq, std::uint64_t arrived, FlowInstant now) {
  {
    std::lock_guard lock(f.m_);
    f.on_ack_locked(seq, arrived, now);
  }
  f.bump();
}

void flow_reset(FlowState& f, bool changed) {
  {
    std::lock_guard lock(f.m_);
    f.rtt_.clear();
    f.offset_.clear();
    f.delays_.clear();
    // Acknowledgements of frames sent before the reset may still free the window, but they give no
    // samples, as their timing belongs to the old path.
    f.ignore_through_ = f.last_sent_;
    if (changed) {
      f.in_flight_.clear();
      f.bytes_in_flight_ = 0;
      f.highest_acked_ = f.last_sent_;
    }
  }
  f.bump();
}

double flow_decreased_rate(double rate, std::uint32_t max, std::optional<double> busy) {
  double floor = std::min<double>(std::max<std::uint32_t>(max / 6, 300), max);
  if (!busy) return std::max(0.8 * rate, floor);
  double cut = 0.9 * rate;
  // std::min would return a NaN first argument, so a NaN rate leaves the busy rate to decide
  // alone.
  return std::max(std::isnan(cut) ? 0.85 * *busy : std::min(cut, 0.85 * *busy), floor);
}

std::uint32_t flow_publish(std::uint32_t published, double rate, std::uint32_t max) {
  double r = std::round(rate);  // halves away from zero
  std::uint32_t v;
  if (!(r > 0)) {
    v = 0;
  } else if (r >= 4294967295.0) {
    v = 4294967295u;
  } else {
    v = static_cast<std::uint32_t>(r);
  }
  // Rises below 5 % are not worth a new encoder rate.
  if (v < published || static_cast<std::uint64_t>(v) >= published + published / 20ull || v == max) return v;
  return published;
}

bool flow_admit(FlowState& f, std::uint64_t bytes, const std::atomic<bool>& stop, std::chrono::milliseconds slice) {
  for (;;) {
    // Read before the window check: an acknowledgement landing between refusal and wait then
    // changes the counter, and the wait returns at once.
    std::uint32_t seen = f.change_counter();
    if (flow_may_send(f, bytes)) return true;
    if (stop.load(std::memory_order_acquire)) return false;
    f.wait_change(seen, slice);
    if (stop.load(std::memory_order_acquire)) return false;
  }
}

std::uint64_t flow_frame_bytes(std::uint32_t kbps, std::uint32_t fps) {
  // 1 kbit/s is 125 bytes per second, so 4000 at 30 frames gives 500000 / 30 = 16666. The product
  // is 64 bits wide, so a large rate can't overflow.
  return static_cast<std::uint64_t>(kbps) * 125 / (fps < 2 ? 1 : fps);
}

}  // namespace tessary::link
