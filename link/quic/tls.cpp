// TLS for the QUIC endpoint: credentials, each session's set-up, and the judging of the peer's
// certificate, which runs outside the endpoint's lock so that a slow check or one that calls back
// into the QUIC layer holds up nobody else.

#include "link/quic/tls.h"

#include <arpa/inet.h>

#include <boost/asio/post.hpp>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "link/quic/connection.h"

namespace tessary::link::quic {

namespace {

constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305";

std::vector<gnutls_datum_t> alpn_datums(std::vector<std::string>& protos) {
  std::vector<gnutls_datum_t> v;
  for (auto& p : protos) v.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
  return v;
}

bool is_ip_literal(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// One parsed priority list serves every session of the process: parsed per session, it cost each
// connection about 8 KB. GnuTLS counts the sessions that use it; it lives as long as the process.
Result<gnutls_priority_t> shared_priority() {
  static const std::pair<gnutls_priority_t, int> parsed = [] {
    gnutls_priority_t p = nullptr;
    int rc = gnutls_priority_init(&p, kPriority, nullptr);
    return std::pair{p, rc};
  }();
  if (parsed.second < 0) return failf("TLS priority: {}", gnutls_strerror(parsed.second));
  return parsed.first;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

// Called by GnuTLS inside ngtcp2_conn_read_pkt, with the endpoint's lock held: it only notes the
// certificate. The check itself runs later (ConnImpl::start_check), and the connection sends
// nothing and doesn't finish its handshake until the check has answered.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnImpl*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    // A server may go without a client certificate unless it demands one (GnuTLS enforces that).
    return c->server ? 0 : -1;
  }
  c->peer_cert.assign(certs[0].data, certs[0].data + certs[0].size);
  c->peer_fp = certificate_fingerprint(c->peer_cert);
  if (c->verify) c->check_pending = true;
  return 0;
}

}  // namespace

void random_bytes(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

Result<std::shared_ptr<TlsCredentials>> make_credentials(const Identity* id) {
  auto c = std::make_shared<TlsCredentials>();
  int rc = gnutls_certificate_allocate_credentials(&c->cred);
  if (rc < 0) return failf("can't allocate TLS credentials: {}", gnutls_strerror(rc));
  if (id) {
    gnutls_datum_t cert{const_cast<unsigned char*>(id->cert_der.data()), static_cast<unsigned>(id->cert_der.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(id->key_der.data()), static_cast<unsigned>(id->key_der.size())};
    rc = gnutls_certificate_set_x509_key_mem2(c->cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rc < 0) return failf("can't load the certificate and key: {}", gnutls_strerror(rc));
  }
  return c;
}

Status check_identity(const Identity& id) {
  auto c = make_credentials(&id);
  if (!c) return fail(std::move(c.error()));
  return {};
}

Status ConnImpl::init_tls(const ClientConfig* client, const ServerState* srv) {
  int rc = gnutls_init(&tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return tessary::failf("gnutls_init: {}", gnutls_strerror(rc));
  rc = server ? ngtcp2_crypto_gnutls_configure_server_session(tls) : ngtcp2_crypto_gnutls_configure_client_session(tls);
  if (rc != 0) return tessary::fail("can't configure the TLS session for QUIC");
  auto priority = shared_priority();
  if (!priority) return tessary::fail(priority.error());
  if ((rc = gnutls_priority_set(tls, *priority)) < 0) return failf("TLS priority: {}", gnutls_strerror(rc));
  ref.get_conn = get_conn;
  ref.user_data = this;
  gnutls_session_set_ptr(tls, &ref);
  if (server) {
    cred = srv->cred;
    if (srv->config.client_auth.required)
      gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    else if (srv->config.client_auth.check)
      gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUEST);
  } else {
    auto c = make_credentials(client->identity ? &*client->identity : nullptr);
    if (!c) return tessary::fail(c.error());
    cred = *c;
    if (!client->server_name.empty() && !is_ip_literal(client->server_name))  // no SNI for an address
      gnutls_server_name_set(tls, GNUTLS_NAME_DNS, client->server_name.data(), client->server_name.size());
  }
  if ((rc = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred->cred)) < 0)
    return failf("TLS credentials: {}", gnutls_strerror(rc));
  gnutls_session_set_verify_function(tls, verify_peer);
  auto datums = alpn_datums(alpn_offer);
  if (!datums.empty()) {
    rc = gnutls_alpn_set_protocols(tls, datums.data(), datums.size(), server ? GNUTLS_ALPN_MANDATORY : 0);
    if (rc < 0) return failf("ALPN: {}", gnutls_strerror(rc));
  }
  return {};
}

void ConnImpl::start_check() {
  if (!check_pending || check_started) return;
  check_started = true;
  // `verify`, `peer_cert` and `peer_fp` no longer change: the check reads them without the lock.
  boost::asio::post(ep->ex, [self = shared_from_this()] {
    bool ok = false;
    try {
      ok = self->verify(PeerCertificate{self->peer_cert, *self->peer_fp});
    } catch (...) {
      ok = false;
    }
    std::lock_guard lk(self->mu);
    self->checked(ok);
  });
}

void ConnImpl::checked(bool ok) {
  check_pending = false;
  if (ending()) return;
  if (!ok) {
    // The same alert the TLS library sends when its own verification refuses.
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, kAlertBadCertificate, nullptr, 0);
    fail(err(ErrorKind::certificate, "the peer's certificate was refused", kAlertBadCertificate), &cc);
    return;
  }
  after_handshake();
  if (state == State::handshake || state == State::open) flush();
}

}  // namespace tessary::link::quic
