#pragma once
// Video flow control of one host session: a delay-based rate controller fed by the
// controller's acknowledgements, and the send window the encoder thread asks before each
// frame. Every operation takes the current instant from its caller, so the controller runs
// the same on the real clock and in virtual time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "link/session/window_min.h"

namespace tessary::link {

using FlowClock = std::chrono::steady_clock;
using FlowInstant = FlowClock::time_point;

inline constexpr std::uint32_t kFlowStartKbps = 4000;
inline constexpr std::size_t kFlowMaxInFlight = 32;
inline constexpr std::uint64_t kFlowMinWindow = 16384;
inline constexpr std::uint64_t kFlowMaxWindow = 4194304;
// A refused encoder looks again at least this often, so a missed wake-up costs one slice.
inline constexpr std::chrono::milliseconds kFlowAdmitSlice{50};

struct SentFrame {
  FlowInstant sent;
  std::uint64_t size = 0;
  std::uint64_t bytes_before = 0;  // total sent when this frame was recorded
  std::uint32_t seq = 0;
};

struct DelaySample {
  std::uint64_t arrival = 0;       // controller clock, microseconds
  std::uint64_t bytes_before = 0;
  double queueing = 0;             // ms
};

struct Backoff {
  std::uint32_t count = 0;
  double delay = 0;  // queueing delay (ms) at the last decrease
};

class FlowState {
 public:
  explicit FlowState(FlowInstant now = FlowClock::now()) : base_(now) {}
  FlowState(const FlowState&) = delete;
  FlowState& operator=(const FlowState&) = delete;

  // The fields, for tests and the benchmark's report; read under the lock.
  struct View {
    double rate = 0;
    std::uint32_t max = 0;
    std::uint32_t published = 0;
    bool adaptive = true;
    bool limited = false;
    std::size_t in_flight = 0;
    std::uint64_t bytes_in_flight = 0;
    std::uint32_t last_sent = 0;
    std::uint32_t highest_acked = 0;
    double srtt = 0;
    std::optional<double> min_rtt;
    std::optional<Backoff> backoff;
    std::optional<double> capacity;
    std::optional<FlowInstant> hold_until;
    std::size_t delay_samples = 0;
  };
  View view() const;
  std::uint32_t change_counter() const { return counter_.load(std::memory_order_acquire); }
  // Waits until the change counter differs from `seen`, at most `timeout`; the new value.
  std::uint32_t wait_change(std::uint32_t seen, std::chrono::milliseconds timeout);
  // Raises the counter and wakes every waiter without the state's lock (a stopping pipeline).
  void wake_all();

 private:
  friend void flow_set_target(FlowState&, std::uint32_t, bool);
  friend std::uint32_t flow_target(FlowState&);
  friend std::uint32_t flow_record_sent(FlowState&, std::uint64_t, FlowInstant);
  friend void flow_record_ack(FlowState&, std::uint32_t);
  friend bool flow_may_send(FlowState&, std::uint64_t);
  friend std::optional<FlowInstant> flow_oldest_unacked(FlowState&);
  friend void flow_on_ack(FlowState&, std::uint32_t, std::uint64_t, FlowInstant);
  friend void flow_reset(FlowState&, bool);

  bool may_send_locked(std::uint64_t bytes);
  void on_ack_locked(std::uint32_t seq, std::uint64_t arrived, FlowInstant now);
  void bump();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::atomic<std::uint32_t> counter_{0};

  std::optional<Backoff> backoff_;
  std::optional<double> capacity_;
  std::optional<FlowInstant> last_increase_;
  std::optional<FlowInstant> hold_until_;
  double rate_ = kFlowStartKbps;
  std::uint32_t max_ = kFlowStartKbps;
  std::uint32_t published_ = kFlowStartKbps;
  std::deque<SentFrame> in_flight_;
  WindowMin rtt_;
  WindowMin offset_;
  std::deque<DelaySample> delays_;
  std::optional<std::uint32_t> ignore_through_;
  FlowInstant base_;
  std::uint64_t bytes_in_flight_ = 0;
  std::uint64_t total_sent_ = 0;
  double srtt_ = 0;
  std::uint32_t last_sent_ = 0;
  std::uint32_t highest_acked_ = 0;
  bool adaptive_ = true;
  bool limited_ = false;
};

// From the encoder thread when the controller's quality settings arrive.
void flow_set_target(FlowState& f, std::uint32_t kbps, bool adaptive);
// kbit/s: the published rate when adaptive, else the fixed target.
std::uint32_t flow_target(FlowState& f);
// Records a frame about to be handed over; its sequence number (1 for the first).
std::uint32_t flow_record_sent(FlowState& f, std::uint64_t size, FlowInstant now);
// Withdraws a recorded frame that won't be sent after all.
void flow_record_ack(FlowState& f, std::uint32_t seq);
bool flow_may_send(FlowState& f, std::uint64_t bytes);
std::optional<FlowInstant> flow_oldest_unacked(FlowState& f);
// An acknowledgement: `arrived` in microseconds on the controller's clock.
void flow_on_ack(FlowState& f, std::uint32_t seq, std::uint64_t arrived, FlowInstant now);
// Forgets the path's measurements; `changed` also forgets the frames in flight.
void flow_reset(FlowState& f, bool changed);

// The encoder's wait: whether a frame of `bytes` may go now, waiting in slices of at most
// `slice` for a change while refused; false once `stop` is set.
bool flow_admit(FlowState& f, std::uint64_t bytes, const std::atomic<bool>& stop,
                std::chrono::milliseconds slice = kFlowAdmitSlice);

// The rate a decrease leaves (kbit/s): 0.9 of the rate or 0.85 of the busy rate when one was
// measured, else 0.8 of the rate; never below max / 6 (at least 300, at most max).
double flow_decreased_rate(double rate, std::uint32_t max, std::optional<double> busy);
// The rate offered to the encoder after an update: falls at once, rises only by 5 % or to max.
std::uint32_t flow_publish(std::uint32_t published, double rate, std::uint32_t max);

// One frame's size at `kbps` and `fps` frames per second (a rate below 2 counts as 1).
std::uint64_t flow_frame_bytes(std::uint32_t kbps, std::uint32_t fps);

// What the session's other tasks hold: acknowledgements and path resets on the real clock.
class FlowControl {
 public:
  explicit FlowControl(std::shared_ptr<FlowState> st) : st_(std::move(st)) {}
  void on_ack(std::uint32_t seq, std::uint64_t arrived) const { flow_on_ack(*st_, seq, arrived, FlowClock::now()); }
  void reset(bool changed) const { flow_reset(*st_, changed); }
  FlowState& state() const { return *st_; }

 private:
  std::shared_ptr<FlowState> st_;
};

}  // namespace tessary::link
