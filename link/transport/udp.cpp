/*
 * Opens UDP sockets with the largest buffers the system takes and reports the sizes in force.
 * bind_punch_socket chooses the address family and leaves the rest to bind_udp_socket, which
 * creates the descriptor, walks the ladder once per direction, binds and then reports. One
 * process-wide flag is shared by these binds, so the warning about capped buffers comes at most
 * once from them.
 */
#include "link/transport/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace tessary::link {
namespace {

constexpr const char* kUdpLog = "tessary_link::udp";

std::atomic<bool> g_capped_warned{false};

// The closures hold only the descriptor's number, so the option is good only while `fd` stays
// open.
BufferOption fd_option(int fd, int name) {
  return {
      [fd, name](int size) { return ::setsockopt(fd, SOL_SOCKET, name, &size, sizeof size) == 0; },
      [fd, name]() {
        int v = 0;
        socklen_t l = sizeof v;
        return ::getsockopt(fd, SOL_SOCKET, name, &v, &l) == 0 ? v : -1;
      },
  };
}

}  // namespace

int apply_buffer_ladder(const BufferOption& opt, int reported_factor) {
  for (int size : kSocketBufferLadder)
    if (opt.set(size)) break;
  // Read back even if every size was refused: the socket then still has the size it started with.
  // On Linux a granted 8388608 reads back as 16777216 and is halved.
  int reported = opt.get();
  return reported <= 0 ? 0 : reported / reported_factor;
}

void report_socket_buffers(std::string_view addr, SocketBuffers b, std::atomic<bool>* warned) {
  TLOG_DEBUG(kUdpLog, "UDP socket buffers", log::field("addr", addr), log::field("recv", b.recv),
             log::field("send", b.send));
  // The exchange comes last, so a socket with enough room doesn't use up the single warning, and
  // of several threads only one gets to log it.
  if (warned && buffers_capped(b) && !warned->exchange(true)) {
    // Formatted here: the log macro takes positional arguments by reference only.
    std::string wanted = std::to_string(kSocketBufferLadder[0]);
    TLOG_WARN(kUdpLog,
              "the system capped the UDP socket buffers (Linux: raise net.core.rmem_max and "
              "net.core.wmem_max to {}); high bitrates may drop packets",
              wanted, log::field("recv", b.recv), log::field("send", b.send));
  }
}

Result<BoundSocket> bind_udp_socket(const sockaddr* addr, socklen_t len, bool dual_stack, CapWarning warning) {
  int family = addr->sa_family;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return fail(Error::os_code(errno));
  // `err` is passed by value because close() may overwrite errno.
  auto close_with = [fd](int err) {
    ::close(fd);
    return fail(Error::os_code(err));
  };
  // This has to come before bind(), after which Linux refuses to change the option.
  if (dual_stack && family == AF_INET6) {
    int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return close_with(errno);
  }
  SocketBuffers b;
  b.recv = apply_buffer_ladder(fd_option(fd, SO_RCVBUF));
  b.send = apply_buffer_ladder(fd_option(fd, SO_SNDBUF));
  if (::bind(fd, addr, len) != 0) return close_with(errno);

  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  }
  // The address is the one asked for, so a wildcard bind logs port 0 and not the port the system
  // chose.
  report_socket_buffers(family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port),
                        b, warning == CapWarning::once ? &g_capped_warned : nullptr);
  return BoundSocket{fd, b};
}

Result<std::shared_ptr<PunchSocket>> bind_punch_socket(bool relay_is_ipv6) {
  // The zeroed port lets the system choose a free one.
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  auto s = bind_udp_socket(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
  if (!s) {
    if (relay_is_ipv6) {
      s = bind_udp_socket(reinterpret_cast<sockaddr*>(&any6), sizeof any6, false);
    } else {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      s = bind_udp_socket(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    }
  }
  // After a second failure the error is that of the fallback; the dual-stack attempt's error has
  // been overwritten.
  if (!s) return fail(std::move(s.error()));
  return PunchSocket::adopt(s->fd);
}

}  // namespace tessary::link
