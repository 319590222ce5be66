#pragma once
// IP and socket addresses: the one address type of the program, from the wire protocol down to the
// QUIC layer's sockets, with the conversions to and from the system's socket addresses and the
// IPv4-mapped forms that dual-stack IPv6 sockets use.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::proto {

// An IPv4 or IPv6 address in network order.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr ip;
    ip.bytes = {a, b, c, d};
    return ip;
  }
  static IpAddr v6_of(const std::array<std::uint8_t, 16>& b) {
    IpAddr ip;
    ip.v6 = true;
    ip.bytes = b;
    return ip;
  }
  // A dotted IPv4 or a textual IPv6 address (no brackets, no zone); nullopt otherwise.
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4_mapped() const;  // ::ffff:a.b.c.d
  // ::ffff:a.b.c.d as a.b.c.d; any other address as it is.
  IpAddr unmapped() const;
  // An IPv4 address as ::ffff:a.b.c.d; an IPv6 address as it is.
  IpAddr mapped() const;
  bool is_unspecified() const;

  std::string to_string() const;  // "192.168.1.20", "::1"
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// An IP address and a UDP (or TCP) port. `scope_id` names the interface of a link-local IPv6
// address; like IPv6 flow information it never travels on the wire.
struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  // "ADDR:PORT" or "[IPV6]:PORT"; nullopt otherwise.
  static std::optional<SocketAddr> parse(std::string_view text);
  // An AF_INET or AF_INET6 address; nullopt for any other family or a short length.
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);
  // As a system socket address; with `v6_socket` an IPv4 address becomes IPv4-mapped, as a
  // dual-stack IPv6 socket wants it. Returns the length used.
  socklen_t to_sockaddr(sockaddr_storage& out, bool v6_socket = false) const;

  SocketAddr unmapped() const { return {ip.unmapped(), port, scope_id}; }

  std::string to_string() const;  // "192.168.1.20:50000", "[::1]:8"
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace tessary::proto
