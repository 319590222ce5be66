#pragma once
// The UDP socket under a relay connection: created and tuned by us (large buffers, reported
// when the system grants less) and handed to the QUIC layer as a plain descriptor.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "link/quic/endpoint.h"

namespace tessary::link {

using PunchSocket = quic::UdpSocket;

// Asked for in this order; the first size the system takes is kept.
inline constexpr int kSocketBufferLadder[] = {8388608, 4194304, 2097152, 1048576, 524288, 262144};
// Below this, high bitrates may drop packets.
inline constexpr int kSocketBufferWanted = 4194304;

// One buffer option (SO_RCVBUF or SO_SNDBUF) of one socket, as the ladder sees it. `set` says
// whether the system took the size; `get` reads back what the system reports, or -1.
struct BufferOption {
  std::function<bool(int size)> set;
  std::function<int()> get;
};

// Walks the ladder and returns the size in force: Linux never refuses a size but caps it at
// net.core.{r,w}mem_max and reports twice what it keeps (the rest is its bookkeeping), so the
// reported value is halved there. 0 when it can't be read.
inline constexpr int kReportedFactor =
#ifdef __linux__
    2;
#else
    1;
#endif
int apply_buffer_ladder(const BufferOption& opt, int reported_factor = kReportedFactor);

struct SocketBuffers {
  int recv = 0;
  int send = 0;
};

// Logs DEBUG "UDP socket buffers" and, for the first capped socket of the process only, the WARN
// line about net.core.rmem_max. `warned` is the once-per-process flag (a parameter for tests);
// null: never warn (a server that makes do with what it is granted).
void report_socket_buffers(std::string_view addr, SocketBuffers b, std::atomic<bool>* warned);
// Whether `b` is below what high bitrates need.
constexpr bool buffers_capped(SocketBuffers b) {
  return (b.recv < b.send ? b.recv : b.send) < kSocketBufferWanted;
}

struct BoundSocket {
  int fd = -1;  // owned by the caller
  SocketBuffers buffers;
};

// Whether a capped socket earns the once-per-process warning.
enum class CapWarning { once, never };

// A non-blocking, close-on-exec UDP socket bound to `addr`, buffers tuned by the ladder. With
// `dual_stack` an IPv6 socket also carries IPv4 (IPV6_V6ONLY off).
Result<BoundSocket> bind_udp_socket(const sockaddr* addr, socklen_t len, bool dual_stack,
                                    CapWarning warning = CapWarning::once);

// The socket of one relay connection attempt: IPv6 wildcard dual-stack on a free port, or,
// when that fails, a single-family wildcard socket of the relay address's family. The QUIC
// endpoint and the program (hole punching) share it.
Result<std::shared_ptr<PunchSocket>> bind_punch_socket(bool relay_is_ipv6);

}  // namespace tessary::link
