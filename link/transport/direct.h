#pragma once
// What both sides of a direct path share: the self-signed certificate each presents, and the
// host's client authentication, which demands a certificate but leaves judging it to the session.

#include "base/error.h"
#include "link/quic/quic.h"

namespace tessary::link {

inline constexpr const char* kDirectAlpn = "tessary-direct/1";
inline constexpr const char* kDirectCertName = "tessary";

struct DirectCert {
  quic::Identity identity;  // certificate DER and PKCS#8 ECDSA P-256 key
  Fingerprint fingerprint;  // SHA-256 of the certificate DER
};

// A fresh ECDSA P-256 certificate with the DNS name "tessary". Errors: "can't generate a direct
// path certificate: {}".
Result<DirectCert> generate_direct_cert();

// Demands a client certificate and accepts whichever one is presented (the TLS layer still proves
// that the client holds its key); the fingerprint is compared with what a session expects
// afterwards. A server given this refuses a client without a certificate.
quic::ClientAuth any_client();

// "bad direct path certificate": a direct certificate that TLS wouldn't take.
Error bad_direct_cert_error();

}  // namespace tessary::link
