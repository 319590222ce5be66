/*
 * Takes bytes from a shared budget before an item enters the channel and ties them to the entry,
 * so they come back when the entry is destroyed; both senders encode into one string and end in
 * push.
 */
#include "link/console/queue.h"

#include <algorithm>
#include <limits>

#include "link/console/json_writer.h"

namespace tessary::link {

bool ConsoleQueueTx::push(ConsoleOut out) {
  // An empty item still takes a permit; no item takes more than a u32 can count.
  std::uint64_t want = std::clamp<std::uint64_t>(out.bytes.size(), 1, std::numeric_limits<std::uint32_t>::max());
  auto& free = *q_->budget;
  std::uint64_t have = free.load(std::memory_order_acquire);
  // A failed exchange reloads have, so each retry tests the current budget, and two producers
  // can't take the same bytes.
  do {
    if (have < want) {
      q_->overflow.signal();
      return false;
    }
  } while (!free.compare_exchange_weak(have, have - want, std::memory_order_acq_rel));
  // From here every refused send returns the bytes by destroying the entry.
  ConsoleEntry entry{std::move(out), ConsolePermits(q_->budget, want)};
  switch (q_->items.try_send(std::move(entry))) {
    case rt::SendResult::Ok: return true;
    case rt::SendResult::Full: q_->overflow.signal(); return false;
    case rt::SendResult::Closed: return false;  // the writer is gone: no overflow
  }
  return false;
}

bool ConsoleQueueTx::send_msg(ConsoleMsg msg) {
  ConsoleOut out;
  out.bytes.reserve(128);
  write_console_msg(msg, out.bytes);
  return push(std::move(out));
}

bool ConsoleQueueTx::send_media(std::uint32_t ch, std::span<const std::uint8_t> record) {
  ConsoleOut out{ConsoleOut::Kind::Binary, {}};
  out.bytes.reserve(4 + record.size());
  // Low byte first, whatever the machine's own order: channel 258 is written as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out.bytes.push_back(static_cast<char>((ch >> (8 * i)) & 0xff));
  out.bytes.append(reinterpret_cast<const char*>(record.data()), record.size());
  return push(std::move(out));
}

ConsoleQueuePair make_console_queue(std::uint64_t bytes, std::size_t items) {
  auto q = std::make_shared<ConsoleQueue>(bytes, items);
  return {std::make_shared<ConsoleQueueTx>(q), ConsoleQueueRx(q)};
}

}  // namespace tessary::link
