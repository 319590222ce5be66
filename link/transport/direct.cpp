/*
 * Makes the self-signed certificate for a direct path and the server-side rule that demands one
 * from the client, whose check accepts any certificate so that a session can judge the fingerprint
 * later.
 */
#include "link/transport/direct.h"

namespace tessary::link {

Result<DirectCert> generate_direct_cert() {
  auto made = quic::generate_self_signed(kDirectCertName, quic::KeyType::ecdsa_p256);
  if (!made) return failf("can't generate a direct path certificate: {}", made.error().to_string());
  return DirectCert{std::move(made->identity), made->fingerprint};
}

Error bad_direct_cert_error() { return Error("bad direct path certificate"); }

quic::ClientAuth any_client() {
  return {.required = true, .check = [](const quic::PeerCertificate&) { return true; }};
}

}  // namespace tessary::link
