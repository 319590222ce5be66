#pragma once
// Whose connections are counted together where a client could otherwise multiply itself by its
// addresses, in levels, widest first. An IPv4 address is one group at every level: a NAT of many
// users is one stranger's worth. An IPv6 site is handed a /48 (a home a /56 at least, often the
// whole /48 from a tunnel broker), each of its networks a /64, and picks addresses from them at
// will: its /48 is the first level, a /56 within it the second, a /64 within that the third. An
// IPv4 client seen on a dual-stack socket as ::ffff:a.b.c.d is its IPv4 address.

#include <array>
#include <cstddef>
#include <string>

#include "proto/socket_addr.h"

namespace tessary::proto {

inline constexpr std::size_t kAddressLevels = 3;

// A key that is equal for two addresses exactly when they fall in one group at `level` (0 the
// widest); a group's key is unlike any other level's, except an IPv4 address's, the same at all.
inline std::string address_group(const IpAddr& ip, std::size_t level = kAddressLevels - 1) {
  static constexpr std::array<std::size_t, kAddressLevels> kV6Bytes{6, 7, 8};  // /48, /56, /64
  const IpAddr u = ip.unmapped();
  std::string k(1, u.v6 ? '6' : '4');
  k.append(reinterpret_cast<const char*>(u.bytes.data()), u.v6 ? kV6Bytes[level] : 4);
  return k;
}

// `ip`'s groups at every level, widest first.
inline std::array<std::string, kAddressLevels> address_path(const IpAddr& ip) {
  std::array<std::string, kAddressLevels> path;
  for (std::size_t l = 0; l < kAddressLevels; ++l) path[l] = address_group(ip, l);
  return path;
}

}  // namespace tessary::proto
