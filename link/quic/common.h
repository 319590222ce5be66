#pragma once
// Small pieces every part of the QUIC endpoint uses. Internal to link/quic.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <sys/socket.h>

#include <ngtcp2/ngtcp2.h>

#include "link/quic/quic.h"

namespace tessary::link::quic {

inline constexpr std::size_t kCidLen = 16;
// Receive buffer per datagram; also bounds the largest UDP payload this side advertises.
inline constexpr std::size_t kRecvBuf = 2048;
inline constexpr std::uint8_t kAlertBadCertificate = 42;
inline constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// Connection IDs, reset tokens and the like (the TLS library's generator).
void random_bytes(std::uint8_t* p, std::size_t n);

inline QuicError err(ErrorKind k, std::string reason = {}, std::uint64_t code = 0, bool remote = false) {
  return QuicError{k, code, std::move(reason), remote};
}

// A socket address the system gave, as the application is shown it: an IPv4-mapped address as
// the IPv4 address it stands for.
inline Address shown_address(const sockaddr_storage& ss, socklen_t len) {
  return Address::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len).value_or(Address{}).unmapped();
}

// The close reason that a CONNECTION_CLOSE sent (`remote` false) or received stands for.
QuicError classify_close(const ngtcp2_connection_close_error& cc, bool remote);

}  // namespace tessary::link::quic
