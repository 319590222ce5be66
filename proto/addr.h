#pragma once
// IP and socket addresses on the wire, and the direct-path offer.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/cbor.h"
#include "proto/socket_addr.h"

namespace tessary::proto {

// IpAddr and SocketAddr travel as [0, h'4 bytes'] or [1, h'16 bytes'] and
// [0, [h'4 bytes', port]] or [1, [h'16 bytes', port]]. IPv6 flow information and scope don't
// travel; a decoded IPv6 address has both 0.

// One round of a direct-path offer.
struct DirectOffer {
  std::uint32_t round = 0;
  std::vector<SocketAddr> addrs;
  std::array<std::uint8_t, 32> cert{};  // SHA-256 of the sender's direct-path certificate (DER)
  friend bool operator==(const DirectOffer&, const DirectOffer&) = default;
};
std::string debug_string(const DirectOffer& o);

void encode_ip_addr(Writer& w, const IpAddr& ip);
void encode_socket_addr(Writer& w, const SocketAddr& a);
void encode_direct_offer(Writer& w, const DirectOffer& o);

// These return an unknown-variant error for an unknown address family; the enclosing
// message decoder decides what that means (it fails everywhere but optional fields).
DecodeResult<IpAddr> decode_ip_addr(Reader& r);
DecodeResult<SocketAddr> decode_socket_addr(Reader& r);
DecodeResult<std::vector<SocketAddr>> decode_socket_addrs(Reader& r);
DecodeResult<DirectOffer> decode_direct_offer(Reader& r);

inline DecodeStatus decode_into(Reader& r, IpAddr& out) {
  PROTO_TRY(v, decode_ip_addr(r));
  out = v;
  return {};
}
inline DecodeStatus decode_into(Reader& r, SocketAddr& out) {
  PROTO_TRY(v, decode_socket_addr(r));
  out = v;
  return {};
}
inline DecodeStatus decode_into(Reader& r, std::vector<SocketAddr>& out) {
  PROTO_TRY(v, decode_socket_addrs(r));
  out = std::move(v);
  return {};
}
inline DecodeStatus decode_into(Reader& r, DirectOffer& out) {
  PROTO_TRY(v, decode_direct_offer(r));
  out = std::move(v);
  return {};
}

// Shared small readers.
DecodeResult<std::string> decode_text(Reader& r);
// Null is absent; undefined is a wrong type like any other non-text item.
DecodeResult<std::optional<std::string>> decode_optional_text(Reader& r);
// Null is absent, else a definite byte string (owned).
DecodeResult<std::optional<Bytes>> decode_optional_bytes(Reader& r);
DecodeResult<Bytes> decode_owned_bytes(Reader& r);

}  // namespace tessary::proto
