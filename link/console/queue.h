#pragma once
// The console connection's outgoing queue: 1024 items and a budget of 32 MiB of bytes queued or
// still being written. Producers never wait: an item that doesn't fit is dropped and the
// overflow signal fires, which ends the connection; the writer is the only consumer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/rt/channel.h"
#include "base/rt/wakeup.h"
#include "link/console/console.h"

namespace tessary::link {

inline constexpr std::size_t kConsoleQueueItems = 1024;
inline constexpr std::uint64_t kConsoleQueueBytes = 32 * 1024 * 1024;

// One item for the WebSocket: a text message (one JSON message) or a binary one (a u32 channel
// number and a media record).
struct ConsoleOut {
  enum class Kind : std::uint8_t { Text, Binary };
  Kind kind = Kind::Text;
  std::string bytes;
};

// Permits of the byte budget, returned when dropped.
class ConsolePermits {
 public:
  ConsolePermits() = default;
  ConsolePermits(std::shared_ptr<std::atomic<std::uint64_t>> budget, std::uint64_t n) : budget_(std::move(budget)), n_(n) {}
  ConsolePermits(ConsolePermits&& o) noexcept : budget_(std::move(o.budget_)), n_(std::exchange(o.n_, 0)) {}
  ConsolePermits& operator=(ConsolePermits&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~ConsolePermits() { release(); }
  std::uint64_t count() const { return n_; }
  void release() {
    if (budget_ && n_) budget_->fetch_add(n_, std::memory_order_acq_rel);
    n_ = 0;
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> budget_;
  std::uint64_t n_ = 0;
};

struct ConsoleEntry {
  ConsoleOut out;
  ConsolePermits permits;
};

// What the writer and the overflow watch hold. The channel closes when the last sending handle
// is gone.
struct ConsoleQueue {
  explicit ConsoleQueue(std::uint64_t bytes = kConsoleQueueBytes, std::size_t items = kConsoleQueueItems)
      : items(items), budget(std::make_shared<std::atomic<std::uint64_t>>(bytes)) {}
  rt::Channel<ConsoleEntry> items;
  std::shared_ptr<std::atomic<std::uint64_t>> budget;  // free permits
  rt::WakeUp overflow;
};

// The sending handle: ConsoleTx over a ConsoleQueue.
class ConsoleQueueTx final : public ConsoleTx {
 public:
  explicit ConsoleQueueTx(std::shared_ptr<ConsoleQueue> q) : q_(std::move(q)) {}
  ~ConsoleQueueTx() override { q_->items.close(); }

  // Queues one item without waiting; false when it was dropped.
  bool push(ConsoleOut out);
  bool send_msg(ConsoleMsg msg) override;
  bool send_media(std::uint32_t ch, std::span<const std::uint8_t> record) override;

 private:
  std::shared_ptr<ConsoleQueue> q_;
};

// The receiving end, held by the session loop. Dropping it closes the queue for producers and
// discards what is left, returning its permits.
class ConsoleQueueRx {
 public:
  explicit ConsoleQueueRx(std::shared_ptr<ConsoleQueue> q) : q_(std::move(q)) {}
  ConsoleQueueRx(ConsoleQueueRx&&) = default;
  ConsoleQueueRx& operator=(ConsoleQueueRx&&) = default;
  ~ConsoleQueueRx() {
    if (!q_) return;
    q_->items.close();
    while (q_->items.try_recv()) {
    }
  }
  ConsoleQueue& queue() { return *q_; }
  std::uint64_t free_bytes() const { return q_->budget->load(); }

 private:
  std::shared_ptr<ConsoleQueue> q_;
};

struct ConsoleQueuePair {
  std::shared_ptr<ConsoleTx> tx;
  ConsoleQueueRx rx;
};
ConsoleQueuePair make_console_queue(std::uint64_t bytes = kConsoleQueueBytes, std::size_t items = kConsoleQueueItems);

}  // namespace tessary::link
