/*
 * Puts batches of equal-sized packets on a UDP socket and reads the packet size back from received
 * buffers. send_packets() chooses between one segmented call and a loop of single-packet calls;
 * SocketOut::send() turns each into one message for sendmsg() and reports an errno, which full()
 * sorts into "no room now" or something else. The gso flag belongs to the caller, so a refusal
 * carries over to later batches.
 */
#include "link/quic/udp_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tessary::link::quic {

int SocketOut::send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                    std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))];
  if (segment) {
    std::memset(ctrl, 0, sizeof ctrl);
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto s = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &s, sizeof s);
  }
  for (;;) {
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (r >= 0) return 0;
    // A signal cut the call short before anything was sent, so the same message is tried again.
    if (errno == EINTR) continue;
    return errno;
  }
}

namespace {
bool full(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS; }
}  // namespace

bool send_packets(DatagramOut& out, bool& gso, const sockaddr* to, socklen_t tolen, const std::uint8_t* data,
                  std::size_t len, std::size_t segment) {
  if (segment && segment < len && gso) {
    int e = out.send(to, tolen, data, len, segment);
    if (e == 0) return true;
    if (full(e)) return false;
    // The system or the device can't segment: never try again on this socket.
    if (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP) gso = false;
    else return true;  // an unreachable peer and the like: the packets are lost, QUIC recovers
  }
  // Without GSO, 4100 bytes at 1200 go out as 1200, 1200, 1200 and 500.
  std::size_t step = segment ? segment : len;
  for (std::size_t off = 0; off < len; off += step) {
    int e = out.send(to, tolen, data + off, std::min(step, len - off), 0);
    // Once a packet has left, false would make the caller keep the whole batch and send that
    // packet twice.
    if (full(e)) return off != 0;
  }
  return true;
}

bool enable_receive_offload(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::size_t received_segment(const msghdr& m) {
  if (!m.msg_control) return 0;
  for (const cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(cm))) {
    // The size arrives as an int here, although send() passes it as 16 bits.
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      return seg > 0 ? static_cast<std::size_t>(seg) : 0;
    }
  }
  return 0;
}

}  // namespace tessary::link::quic
