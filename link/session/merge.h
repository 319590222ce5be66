#pragma once
// Lane merging across paths: a lane's frames may come over the relay stream and, while a
// direct connection exists, over the peer's lane stream(s) on it. The merger reads every
// attached stream, drops copies and frames already delivered, holds frames that arrived ahead
// of a gap, opens them with the lane's opener and hands them out in counter order. Video
// accepts reordering within the replay window, waits a bounded time for a missing frame and
// then skips ahead, preferring a keyframe.

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/rt/handles.h"
#include "base/rt/tasks.h"
#include "base/rt/waiters.h"
#include "base/rt/wake_at.h"
#include "link/session/accept.h"
#include "link/session/lane_table.h"
#include "link/session/send_queue.h"

namespace tessary::link {

using MergeClock = std::chrono::steady_clock;

// Microseconds since a process-wide instant fixed at the first call: the arrival stamps.
std::uint64_t link_clock_us();

inline constexpr std::chrono::seconds kVideoGapWait{1};
inline constexpr std::size_t kMaxHeldVideoFrames = 63;
inline constexpr std::uint64_t kMaxHeldVideoBytes = 32u << 20;

// Frames that may wait between the stream readers and the merger.
constexpr std::size_t merge_window(proto::LaneKind k) {
  std::uint64_t w = 4194304 / frame_budget(k);
  return w < 2 ? 2 : w > 16 ? 16 : static_cast<std::size_t>(w);
}

struct DeliveredFrame {
  std::vector<std::uint8_t> body;  // the opened frame: a message body, or a video media record
  std::uint64_t arrival = 0;       // link clock, microseconds
  bool direct = false;
  bool gap = false;  // video after giving up on missing frames without reaching a keyframe
};

// What the stream readers and the arrivals forwarder hand to the merger.
struct MergeEvent {
  struct Frame {
    std::vector<std::uint8_t> bytes;  // sealed, without its length prefix
    std::uint64_t arrival = 0;
    bool direct = false;
  };
  struct End {
    bool direct = false;
    std::optional<Error> error;
  };
  struct ArrivalsClosed {};
  std::variant<Frame, End, LaneArrival, ArrivalsClosed> v;
};

// The hand-over between a lane's stream readers and its merger, bounded by the window: at most
// that many items read and not yet taken in by the merger. A reader hands over every frame it
// has parsed at once and the merger takes everything waiting, and a reader held back by a full
// feed is woken only once half the window is free again, so one wake-up carries a batch rather
// than one frame.
class MergeFeed {
 public:
  explicit MergeFeed(std::size_t window) : window_(window) {}
  MergeFeed(const MergeFeed&) = delete;
  MergeFeed& operator=(const MergeFeed&) = delete;

  // Hands over the whole batch, waiting for room as needed; false once the merger is gone
  // (what is left of the batch is dropped). The batch is emptied either way.
  boost::asio::awaitable<bool> push(std::vector<MergeEvent>& batch);
  // Everything waiting now (maybe nothing).
  std::deque<MergeEvent> try_take_all();
  // Wakes `w` once there is something to take.
  void join_take(const rt::detail::WakeRef& w);
  // The merger has taken one item in: its room is free.
  void taken(std::size_t n = 1);
  // The merger is gone: pushes fail from now on.
  void close();
  std::size_t window() const { return window_; }
  // The merger's next counter, so that readers leave a copy it has already delivered where it
  // lies instead of handing it over to be dropped.
  void advance(std::uint64_t next) { next_.store(next, std::memory_order_relaxed); }
  bool delivered(std::uint64_t counter) const { return counter < next_.load(std::memory_order_relaxed); }

 private:
  std::mutex m_;
  std::deque<MergeEvent> q_;
  std::size_t in_flight_ = 0;  // queued, or handed to the merger and not yet taken in
  bool closed_ = false;
  std::atomic<std::uint64_t> next_{0};
  rt::detail::Waiters merger_, readers_;
  const std::size_t window_;
};

struct MergeOptions {
  std::chrono::milliseconds video_wait = kVideoGapWait;
  std::function<MergeClock::time_point()> now = [] { return MergeClock::now(); };
};

class LaneMerger {
 public:
  enum class RelayState { None, Attached, Ended };

  // The readers run in `tasks` (the session's set); releasing the merger makes them stop at
  // their next hand-over.
  LaneMerger(proto::LaneKind kind, bool video, FrameOpener opener, rt::Receiver<LaneArrival> arrivals,
             std::shared_ptr<rt::TaskSet> tasks, MergeOptions options = {});
  LaneMerger(const LaneMerger&) = delete;
  LaneMerger& operator=(const LaneMerger&) = delete;
  ~LaneMerger();

  proto::LaneKind kind() const { return kind_; }
  bool video() const { return st_.open_on_arrival; }
  std::uint64_t next_counter() const { return st_.next; }
  std::size_t held_frames() const { return st_.held.size(); }
  std::uint64_t held_bytes() const { return st_.held_bytes; }
  RelayState relay_state() const { return relay_; }
  std::size_t direct_streams() const { return direct_streams_; }

 private:
  friend Status spawn_merge(LaneMerger&, std::unique_ptr<quic::RecvStream>, bool);
  friend std::optional<Result<std::optional<DeliveredFrame>>> poll_lanes(LaneMerger&);
  friend void join_lanes(LaneMerger&, const rt::detail::WakeRef&);
  friend Result<std::optional<DeliveredFrame>> reorder_video(LaneMerger&, MergeClock::time_point);
  friend Status merge_event(LaneMerger&, MergeEvent);
  Result<DeliveredFrame> skip_to(std::uint64_t k);
  Result<DeliveredFrame> deliver(std::vector<std::uint8_t> bytes, PendingFrame f, bool gap);

  const proto::LaneKind kind_;
  LaneMergeState st_;
  // A missing video frame being waited for: since when on the merger's clock, and when the
  // wait ends on the timer's clock, fixed once as the gap opens so that the timer stays armed
  // across the passes that the gap's other frames cause.
  struct Gap {
    MergeClock::time_point start;
    rt::WakeAt::Clock::time_point wake;
  };
  std::optional<Gap> gap_;
  std::shared_ptr<MergeFeed> feed_;
  std::deque<MergeEvent> inbox_;  // taken from the feed, not yet handled
  bool more_arrivals_ = true;
  RelayState relay_ = RelayState::None;
  std::size_t direct_streams_ = 0;
  MergeOptions options_;
  rt::WakeAt gap_end_;  // while waiting for a missing video frame
  std::shared_ptr<rt::TaskSet> tasks_;
};

// Attaches a stream and starts its reader. A second relay stream fails with
// "the relay opened {} twice".
Status spawn_merge(LaneMerger& m, std::unique_ptr<quic::RecvStream> stream, bool direct);
// The next frame of the lane, nothing at its end, or the lane's error.
boost::asio::awaitable<Result<std::optional<DeliveredFrame>>> merge_lanes(LaneMerger& m);
// The same without waiting: none while merge_lanes would wait. join_lanes wakes `w` once there
// may be more (a reader's item, the end of a wait for a missing video frame); with it, an
// rt::Select watches a lane without a wait of its own.
std::optional<Result<std::optional<DeliveredFrame>>> poll_lanes(LaneMerger& m);
void join_lanes(LaneMerger& m, const rt::detail::WakeRef& w);
inline boost::asio::awaitable<Result<std::optional<DeliveredFrame>>> merge_paths(LaneMerger& m) {
  return merge_lanes(m);
}
// A frame deliverable at `now`, an error, or nothing yet.
Result<std::optional<DeliveredFrame>> reorder_video(LaneMerger& m, MergeClock::time_point now);
// One reader item or arrival, as merge_lanes takes it (tests drive the merger with it).
Status merge_event(LaneMerger& m, MergeEvent ev);

}  // namespace tessary::link
