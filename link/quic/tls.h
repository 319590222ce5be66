#pragma once
// The TLS side of the QUIC endpoint: credentials, the session set-up of both roles and the peer's
// certificate. Internal to link/quic.

#include <memory>

#include <gnutls/gnutls.h>

#include "base/error.h"
#include "link/quic/quic.h"

namespace tessary::link::quic {

struct TlsCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  TlsCredentials() = default;
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  ~TlsCredentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// Credentials with `id` as this side's certificate, or none.
Result<std::shared_ptr<TlsCredentials>> make_credentials(const Identity* id);

// What the server role runs with since the last listen().
struct ServerState {
  ServerConfig config;
  std::shared_ptr<TlsCredentials> cred;
};

}  // namespace tessary::link::quic
