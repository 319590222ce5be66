#pragma once
// The queue of one session's messages for the host's control lane. Producers (console calls,
// the receiver, the direct-path attempt) never wait; the session loop is the one consumer.
// Pointer moves merge, settings keep only the newest value, the queue is bounded by count and
// bytes, and input that waited too long becomes one release-all so nothing stays pressed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/circular_buffer.hpp>

#include "base/rt/idle_wakeup.h"
#include "proto/controller_msg.h"
#include "proto/problem.h"

namespace tessary::link {

using Outcome = std::expected<void, proto::Problem>;

inline constexpr std::size_t kQueueMaxEntries = 127;          // full when more are queued
inline constexpr std::size_t kQueueMaxBytes = 2097152;
inline constexpr std::size_t kControlLaneFrameMax = 65516;    // length prefix included
inline constexpr std::size_t kInputBatchEstimateLimit = 65409;  // an Input batch stays below
inline constexpr std::size_t kInputEventOverhead = 64;
inline constexpr std::size_t kTextPieceMax = 65344;
inline constexpr std::chrono::seconds kStaleInput{2};

enum class EntryKind : std::uint8_t { Input = 0, Move = 1, Delta = 2, Other = 3 };

class CommandQueue {
 public:
  using Clock = std::chrono::steady_clock;
  struct QueueEntry {
    Clock::time_point enqueued;
    std::int32_t dx = 0, dy = 0;  // Delta only
    std::uint64_t t = 0;
    EntryKind kind = EntryKind::Other;
    proto::Bytes frame;
  };
  // A monotonic reading at a few milliseconds' resolution. The stale-input limit is 2 s, so that
  // is exact enough, and it costs a fraction of the fine clock, which on some virtual machines
  // costs as much as the rest of a push. It shares the fine clock's origin, so tests may mix them.
  static Clock::time_point coarse_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
  // `now` is the queue's clock; tests move it to age input. Without one the coarse clock is read
  // directly, not through the function: a key press's push and take are only a few times the
  // cost of a clock read.
  explicit CommandQueue(std::function<Clock::time_point()> now = nullptr);

  // Encodes and stores one message (settings slot, merge with the newest entry, or append).
  Outcome push_command_queue(const proto::ControllerMsg& m);

  struct Taken {
    enum class What { Frame, Nothing, Closed } what = What::Nothing;
    proto::Bytes frame;
    bool overflowed = false;  // with Closed: the queue closed itself on overflow
  };
  // The consumer's take; never waits.
  Taken pop_command();
  // Waits until there is something to take or the queue closed.
  boost::asio::awaitable<Taken> next();

  // Closes for good: drops what is queued and wakes the consumer.
  void close_lane_queue();
  bool closed() const;

  // For tests and benchmarks.
  std::size_t size() const;
  std::size_t byte_total() const;

 private:
  std::size_t drop_queued_input_locked();
  // The take under the lock; returns how many input entries it dropped as stale.
  std::size_t take_locked(Taken& out);
  // Full: more than the count limit, or a non-empty queue that `add` more bytes would take past
  // the byte limit.
  bool full_locked(std::size_t add) const {
    return entries_.size() > kQueueMaxEntries || (!entries_.empty() && bytes_ + add > kQueueMaxBytes);
  }
  void make_room_locked() {
    if (entries_.full()) entries_.set_capacity(entries_.capacity() * 2);
  }
  void wake() { wake_.signal(); }
  Clock::time_point now() const { return now_ ? now_() : coarse_now(); }

  // The queue's lock. It guards short updates (never a wait or a log line), so a thread that
  // finds it held spins briefly and then yields rather than sleeping in the kernel. Uncontended
  // it costs one atomic exchange and a plain store: a key press pays for two lock pairs, and a
  // mutex's pair costs about twice as much.
  class Lock {
   public:
    void lock() noexcept {
      while (held_.exchange(true, std::memory_order_acquire)) {
        for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
          if (spins >= 64) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
          else __builtin_ia32_pause();
#endif
        }
      }
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };

  std::function<Clock::time_point()> now_;
  rt::IdleWakeUp wake_;
  mutable Lock mu_;
  std::optional<proto::Bytes> settings_;
  // A ring sized for the count limit: a busy session never allocates for its entries.
  boost::circular_buffer<QueueEntry> entries_{kQueueMaxEntries + 3};
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
};

// The entry point for every producer: shapes Input (merging neighbours, splitting what is too
// large for one frame) and pushes the result. Batches pushed before a failure stay queued.
Outcome queue_controller_msg(CommandQueue& q, proto::ControllerMsg m);

// The frame of a control-lane message, or failed "controller message exceeds its lane budget".
std::expected<proto::Bytes, proto::Problem> encode_for_control_lane(const proto::ControllerMsg& m);

proto::ControllerMsg make_delta_input(std::uint64_t t, std::int32_t dx, std::int32_t dy);

// What the direct-path attempt sends through: queues and forgets the outcome.
std::function<void(proto::ControllerMsg)> queue_message_sink(std::shared_ptr<CommandQueue> q);

}  // namespace tessary::link
