#pragma once
// A connection's queue of unreliable datagrams, in one direction: bounded by bytes, and when
// over its bound it drops the oldest, never the newest. Pure bookkeeping under the endpoint's lock.
// The queue is allocated at the first datagram: most connections never carry one, and an empty
// deque already holds over half a kilobyte.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "link/quic/quic.h"

namespace tessary::link::quic {

class DatagramQueue {
 public:
  // Adds `d`, then drops the oldest while more than `limit` bytes are queued (the one just added
  // always stays). Returns how many were dropped.
  std::size_t push(Bytes d, std::size_t limit) {
    if (!items_) items_ = std::make_unique<std::deque<Bytes>>();
    bytes_ += d.size();
    items_->push_back(std::move(d));
    std::size_t dropped = 0;
    while (bytes_ > limit && items_->size() > 1) {
      pop();
      ++dropped;
    }
    return dropped;
  }
  Bytes pop() {
    Bytes d = std::move(items_->front());
    items_->pop_front();
    bytes_ -= d.size();
    return d;
  }
  const Bytes& front() const { return items_->front(); }
  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::unique_ptr<std::deque<Bytes>> items_;
  std::size_t bytes_ = 0;
};

}  // namespace tessary::link::quic
