#pragma once
// Whose connections are counted together where a client could otherwise multiply itself by its
// addresses: an IPv4 address, or an IPv6 address's first 64 bits. A subscriber is handed a whole
// /64 at least and picks its addresses from it at will. An IPv4 client seen on a dual-stack
// socket as ::ffff:a.b.c.d is its IPv4 address.

#include <string>

#include "proto/socket_addr.h"

namespace tessary::proto {

// A key that is equal for two addresses exactly when they are counted together.
inline std::string address_group(const IpAddr& ip) {
  const IpAddr u = ip.unmapped();
  std::string k(1, u.v6 ? '6' : '4');
  k.append(reinterpret_cast<const char*>(u.bytes.data()), u.v6 ? 8 : 4);
  return k;
}

}  // namespace tessary::proto
