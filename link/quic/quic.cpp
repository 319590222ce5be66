// Close reasons, certificate fingerprints and self-signed certificates.

#include "link/quic/quic.h"

#include <boost/asio/awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <fmt/format.h>

namespace tessary::link::quic {

// `code` is printed only for the kinds where the text has a place for it, in hex for transport
// errors: code 10 from the peer gives "QUIC transport error 0xa (from the peer)". A non-empty
// `reason` follows after a colon.
std::string QuicError::to_string() const {
  auto with_reason = [&](std::string s) {
    if (!reason.empty()) s += ": " + reason;
    return s;
  };
  switch (kind) {
    case ErrorKind::closed:
      return with_reason(code ? fmt::format("connection closed locally (code {})", code) : "connection closed locally");
    case ErrorKind::application:
      return with_reason(fmt::format("connection closed by the peer (code {})", code));
    case ErrorKind::transport:
      return with_reason(fmt::format("QUIC transport error 0x{:x} ({})", code, remote ? "from the peer" : "detected here"));
    case ErrorKind::idle_timeout:
      return with_reason("connection timed out");
    case ErrorKind::certificate:
      return with_reason(remote ? "the peer refused our certificate" : "the peer's certificate was refused");
    case ErrorKind::handshake:
      return with_reason(fmt::format("handshake failed{}", remote ? " at the peer" : ""));
    case ErrorKind::stream_reset:
      return with_reason(fmt::format("stream reset by the peer (code {})", code));
    case ErrorKind::stream_stopped:
      return with_reason(fmt::format("the peer stopped the stream (code {})", code));
    case ErrorKind::stream_closed:
      return with_reason("the stream is closed");
    case ErrorKind::datagram_too_large:
      return with_reason("datagram too large");
    case ErrorKind::datagrams_unsupported:
      return with_reason("the peer takes no datagrams");
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return with_reason("QUIC error");
}

// Repeats write_some() on what is left: of 10 bytes, 4 taken leaves 6 for the next round. An error
// ends the loop without telling how many bytes were queued before it. Empty data succeeds without
// touching the stream, whatever state that is in.
boost::asio::awaitable<QStatus> SendStream::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await write_some(data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return QStatus{};
}

// Not a coroutine: its hold on `owner` ends when it returns, before the awaitable has run. The
// caller must keep the bytes alive until the wait is over, as write_shared() does.
boost::asio::awaitable<QResult<std::size_t>> SendStream::write_some_shared(std::shared_ptr<const Bytes> owner,
                                                                          std::span<const std::uint8_t> part) {
  (void)owner;
  return write_some(part);
}

// `data` is taken by value so that the coroutine's frame owns the bytes across every wait. It must
// not be null, as it is dereferenced at once.
boost::asio::awaitable<QStatus> SendStream::write_shared(std::shared_ptr<const Bytes> data) {
  std::span<const std::uint8_t> rest(*data);
  while (!rest.empty()) {
    auto n = co_await write_some_shared(data, rest);
    if (!n) co_return std::unexpected(n.error());
    rest = rest.subspan(*n);
  }
  co_return QStatus{};
}

// A count below buf.size() means the stream ended: 5 bytes and then 0 into a buffer of 8 returns
// 5. An error returns no count, even if earlier rounds already put bytes in `buf`. An empty `buf`
// gives 0 without reading, so there 0 says nothing about the end.
boost::asio::awaitable<QResult<std::size_t>> RecvStream::read(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der) {
  Fingerprint fp{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), fp.data());
  return fp;
}

namespace {

Error tls_error(std::string_view what, int rc) {
  return Error(fmt::format("{}: {}", what, gnutls_strerror(rc))).context("can't generate a certificate");
}

// The library allocates the output itself, so it is copied into a Bytes and released with
// gnutls_free, the counterpart of its allocator.
Result<Bytes> export_der(auto export_fn) {
  gnutls_datum_t out{};
  int rc = export_fn(&out);
  if (rc < 0) return fail(tls_error("export", rc));
  Bytes b(out.data, out.data + out.size);
  gnutls_free(out.data);
  return b;
}

}  // namespace

Result<SelfSigned> generate_self_signed(std::string_view dns_name, KeyType type) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Holds references, not copies, so it sees the handles that the init calls below fill in. Each
  // early return then frees what exists by that point and skips what is still null.
  struct Cleanup {
    gnutls_x509_privkey_t& k;
    gnutls_x509_crt_t& c;
    ~Cleanup() {
      if (c) gnutls_x509_crt_deinit(c);
      if (k) gnutls_x509_privkey_deinit(k);
    }
  } cleanup{key, crt};

  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return fail(tls_error("key", rc));
  // GNUTLS_CURVE_TO_BITS passes the curve itself in the argument that otherwise takes a key size.
  if (type == KeyType::ecdsa_p256)
    rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  else
    rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
  if (rc < 0) return fail(tls_error("key generation", rc));

  rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return fail(tls_error("certificate", rc));
  std::uint8_t serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // DER integers are signed, so a set top bit would read as negative: a first byte of 0x9c becomes
  // 0x1c.
  serial[0] &= 0x7f;  // a positive serial number
  time_t now = time(nullptr);
  std::string name(dns_name);
  // The chain stops at the first failure, with its code left in `rc`. Signing comes last because
  // the signature covers all the fields set before it; `crt` is passed as its own issuer, which
  // makes it self-signed. Validity starts an hour back, so a peer whose clock runs a little behind
  // still finds it valid, and ends 3650 days ahead. Ed25519 has its hash built in, so no digest is
  // named for it.
  if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 || (rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt, now + 3650L * 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(), name.size())) < 0 ||
      (rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), name.size(), GNUTLS_FSAN_SET)) < 0 ||
      (rc = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (rc = gnutls_x509_crt_sign2(crt, crt, key, type == KeyType::ed25519 ? GNUTLS_DIG_UNKNOWN : GNUTLS_DIG_SHA256, 0)) < 0)
    return fail(tls_error("certificate", rc));

  auto cert = export_der([&](gnutls_datum_t* d) { return gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, d); });
  if (!cert) return fail(cert.error());
  auto pkcs8 = export_der([&](gnutls_datum_t* d) {
    return gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, d);
  });
  if (!pkcs8) return fail(pkcs8.error());
  SelfSigned out;
  // The hash must be taken before the next line moves the bytes out of `cert`.
  out.fingerprint = certificate_fingerprint(*cert);
  out.identity.cert_der = std::move(*cert);
  out.identity.key_der = std::move(*pkcs8);
  return out;
}

}  // namespace tessary::link::quic
