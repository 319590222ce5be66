#pragma once
// Putting packets on a UDP socket: a batch of equal-sized packets goes out in one call with
// generic segmentation offload (GSO) where the system takes it, one packet per call otherwise.
// Internal to the QUIC endpoint; the system call sits behind an interface so that the fallback
// and the full-socket path can be shown without a kernel that refuses.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace tessary::link::quic {

class DatagramOut {
 public:
  virtual ~DatagramOut() = default;
  // Sends `len` bytes to `to` in one call: one datagram, or with `segment` > 0 a GSO batch of
  // `segment`-byte datagrams (the last may be shorter). 0 when sent, else the errno.
  virtual int send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                   std::size_t segment) = 0;
};

// sendmsg() on a non-blocking datagram socket.
class SocketOut final : public DatagramOut {
 public:
  explicit SocketOut(int fd) : fd_(fd) {}
  int send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
           std::size_t segment) override;

 private:
  int fd_;
};

// Sends `len` bytes of packets of `segment` bytes each (0: one packet). `gso` says whether to try
// GSO; it is cleared for good when the system refuses it, and the batch goes out packet by packet.
// False when the socket had no room for the first packet (the caller keeps them and waits until
// the socket is writable); packets that fail otherwise, or after the first, are lost and QUIC
// recovers them.
bool send_packets(DatagramOut& out, bool& gso, const sockaddr* to, socklen_t tolen, const std::uint8_t* data,
                  std::size_t len, std::size_t segment);

// Receiving: with receive offload (UDP_GRO) switched on, the system may hand over several packets
// of one sender in one buffer, cut in packets of the size its control message gives (the last may
// be shorter), as GSO sent them. One call then takes what took one per packet.
inline constexpr std::size_t kOffloadRecvBuf = 65536;  // the largest a coalesced buffer gets
// True when the system took the option on `fd`.
bool enable_receive_offload(int fd);
// Room for the control message of a received buffer.
inline constexpr std::size_t kRecvControlSpace = 64;
// The packet size of a received buffer (its UDP_GRO control message), 0 when it holds one packet.
std::size_t received_segment(const msghdr& m);
// Calls f(data, length) for each packet of a received buffer of `len` bytes with packets of
// `segment` bytes (0: one packet).
template <class F>
void for_each_packet(const std::uint8_t* data, std::size_t len, std::size_t segment, F&& f) {
  const std::size_t step = segment ? segment : len;
  for (std::size_t off = 0; off < len; off += step) f(data + off, len - off < step ? len - off : step);
}

// Calls f(data, length) for each packet of a buffer that a receive call filled with `len` bytes
// (`m` its header, control message included) and returns how many there were. A buffer the
// system cut short (MSG_TRUNC) is dropped. When the control message was cut short (MSG_CTRUNC)
// the segment size may be lost: the buffer then counts as one datagram. Packets larger than
// `max_packet` are dropped, so a run of packets taken for one never reaches the connection.
template <class F>
std::size_t for_each_received(const msghdr& m, const std::uint8_t* data, std::size_t len, std::size_t max_packet,
                              F&& f) {
  if (m.msg_flags & MSG_TRUNC) return 0;
  const std::size_t segment = (m.msg_flags & MSG_CTRUNC) ? 0 : received_segment(m);
  std::size_t n = 0;
  for_each_packet(data, len, segment, [&](const std::uint8_t* p, std::size_t k) {
    if (k > max_packet) return;
    ++n;
    f(p, k);
  });
  return n;
}

}  // namespace tessary::link::quic
