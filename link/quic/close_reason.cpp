// What a CONNECTION_CLOSE stands for, as the QUIC layer's error kinds say it.

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "link/quic/common.h"

namespace tessary::link::quic {

// Maps an ngtcp2 close error to a QuicError. The close type is settled first: application, version
// negotiation and idle closes return at once, and only a transport close has its code examined.
// `remote` tells apart closes that share a code, so an application close is `closed` when ours and
// `application` when the peer's.
QuicError classify_close(const ngtcp2_connection_close_error& cc, bool remote) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return err(remote ? ErrorKind::application : ErrorKind::closed, std::move(reason), cc.error_code, remote);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return err(ErrorKind::handshake, "no common QUIC version", 0, remote);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return err(ErrorKind::idle_timeout, {}, 0, remote);
    default:
      break;
  }
  std::uint64_t code = cc.error_code;
  if (code >= NGTCP2_CRYPTO_ERROR && code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    // The result carries the bare alert, not the wire code: NGTCP2_CRYPTO_ERROR + 42 gives alert
    // 42, kind `certificate`.
    auto alert = static_cast<std::uint8_t>(code - NGTCP2_CRYPTO_ERROR);
    if (reason.empty()) reason = fmt::format("TLS alert {}", alert);
    // 42..46 and 48 are the certificate alerts; 116 is certificate_required.
    bool cert = (alert >= 42 && alert <= 46) || alert == 48 || alert == 116;
    return err(cert ? ErrorKind::certificate : ErrorKind::handshake, std::move(reason), alert, remote);
  }
  // Code 0 means no error, so only the direction decides the kind.
  if (code == 0 && !remote) return err(ErrorKind::closed, std::move(reason));
  if (code == 0 && remote) return err(ErrorKind::application, std::move(reason), 0, true);
  return err(ErrorKind::transport, std::move(reason), code, remote);
}

}  // namespace tessary::link::quic
