#pragma once
// Gathering written packets into GSO batches. The system cuts a batch at every multiple of its
// segment size, so a batch may hold only packets of that size, the last one possibly shorter: a
// longer packet would leave cut in two, and it and every packet after it in the batch be lost.
// Internal to link/quic.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessary::link::quic {

// Packets in one batch: the system's bound is 64.
inline constexpr std::size_t kMaxGsoPackets = 40;
// Bytes in one batch: a batch is one UDP datagram to the system until it is cut, so it must fit
// one (65,535 less the IPv4 and UDP headers). Packets may be set as large as 2,000 bytes, and 40
// of those would be refused whole.
inline constexpr std::size_t kMaxGsoBytes = 65507;

// The batch at the front of a buffer into which packets are written one after the other.
class GsoBatch {
 public:
  explicit GsoBatch(std::size_t max_packets = kMaxGsoPackets, std::size_t max_bytes = kMaxGsoBytes)
      : max_(max_packets), max_bytes_(max_bytes) {}

  // Where the next packet is written.
  std::size_t bytes() const { return len_; }
  bool empty() const { return count_ == 0; }
  // The segment size to send the batch with: 0 for a single packet.
  std::size_t segment() const { return count_ > 1 ? seg_ : 0; }

  // Takes the packet of `n` bytes written at `buf + bytes()` and sends each batch that is due
  // through send(data, length, segment) -> bool. A shorter packet ends its batch, and so does a
  // full one (by count, or with no room for another packet of its size); a longer one goes out in the next batch, moved to the front of `buf`. False when a
  // send failed: the batch then holds what is left of the packets taken (at most this one).
  template <class Send>
  bool take(std::uint8_t* buf, std::size_t n, Send&& send) {
    if (count_ > 0 && n > seg_) {
      const std::size_t at = len_;
      const bool ok = flush(buf, send);
      std::memmove(buf, buf + at, n);
      add(n);
      if (!ok) return false;
    } else {
      add(n);
    }
    return (n == seg_ && count_ < max_ && len_ + seg_ <= max_bytes_) || flush(buf, send);
  }

  // Sends the batch, if any, and starts an empty one; false when the send failed.
  template <class Send>
  bool flush(const std::uint8_t* buf, Send&& send) {
    if (count_ == 0) return true;
    const bool ok = send(buf, len_, segment());
    clear();
    return ok;
  }
  void clear() { len_ = seg_ = count_ = 0; }

 private:
  void add(std::size_t n) {
    if (count_ == 0) seg_ = n;
    len_ += n;
    ++count_;
  }

  std::size_t max_, max_bytes_;
  std::size_t len_ = 0, seg_ = 0, count_ = 0;
};

}  // namespace tessary::link::quic
