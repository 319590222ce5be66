/*
 * Turns addresses between text, the system's socket structures and one sixteen-byte array whose v6
 * flag tells how many bytes count. Parsing a socket address splits off the port and leaves the
 * host to the IP parser; writing one for a dual-stack socket goes through the IPv4-mapped form.
 * Reading it back keeps that form until unmapped() is called. Ports are held in host order and
 * swapped only on the way to or from the system.
 */
#include "proto/socket_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace tessary::proto {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  std::string s(text);
  IpAddr ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

bool IpAddr::is_v4_mapped() const { return v6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin()); }

IpAddr IpAddr::unmapped() const {
  if (!is_v4_mapped()) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

IpAddr IpAddr::mapped() const {
  if (v6) return *this;
  IpAddr m;
  m.v6 = true;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), m.bytes.begin());
  std::copy(bytes.begin(), bytes.begin() + 4, m.bytes.begin() + 12);
  return m;
}

bool IpAddr::is_unspecified() const {
  return std::all_of(bytes.begin(), bytes.begin() + (v6 ? 16 : 4), [](std::uint8_t b) { return b == 0; });
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = IpAddr::parse(host);
  // The last colon splits "::1:8" into ::1 and 8, though the whole is also a valid IPv6 address;
  // requiring brackets settles where the port begins.
  if (!ip || (ip->v6 && !bracketed)) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so "8x" leaves end short of the
  // text; 65536 doesn't fit sixteen bits and sets ec.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  return SocketAddr{*ip, port};
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // Copied out rather than cast, so sa needn't be aligned for a sockaddr_in.
    std::memcpy(&in, sa, sizeof in);
    SocketAddr a;
    std::memcpy(a.ip.bytes.data(), &in.sin_addr, 4);
    a.port = ntohs(in.sin_port);
    return a;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    SocketAddr a;
    a.ip.v6 = true;
    std::memcpy(a.ip.bytes.data(), &in6.sin6_addr, 16);
    a.port = ntohs(in6.sin6_port);
    a.scope_id = in6.sin6_scope_id;
    return a;
  }
  return std::nullopt;
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out, bool v6_socket) const {
  out = {};
  // An IPv6 address stays IPv6 here even when v6_socket is false.
  IpAddr use = v6_socket ? ip.mapped() : ip;
  if (!use.v6) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, use.bytes.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&in6.sin6_addr, use.bytes.data(), 16);
  in6.sin6_scope_id = scope_id;
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddr::to_string() const {
  if (ip.v6) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

}  // namespace tessary::proto
