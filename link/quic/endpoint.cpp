// The QUIC endpoint on ngtcp2 0.12 with GnuTLS.
//
// One mutex per endpoint guards every connection of it: the receive loop, the timers and the
// callers' operations all take it, call into ngtcp2, and flush what the connection has to send.
// Packets go out with GSO where the system has it. What ngtcp2 0.12 can't be told: the initial
// congestion window (fixed at ten packets) and the path-MTU probe steps (it tries a fixed list
// up to the configured maximum payload).

#include "link/quic/endpoint.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <malloc.h>

#include "base/log.h"
#include "link/quic/library_log.h"
#include "link/quic/stream_state.h"
#include "link/quic/udp_io.h"
#include "base/rt/wait.h"


namespace tessary::link::quic {

namespace asio = boost::asio;
using rt::WaitList;

namespace {

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kRecvBuf = 2048;
constexpr std::size_t kRecvBatch = 64;
constexpr std::size_t kMaxGsoPackets = 40;
constexpr std::size_t kMaxPacketsPerFlush = 256;
// How long a Retry token stays good: a round trip, with plenty to spare.
constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);
// After a flood, once no more than this many handshakes are left, freed memory goes back to the
// system (the allocator keeps it otherwise: over 100 KB per abandoned handshake).
constexpr std::size_t kTrimBelow = 8;
constexpr std::size_t kTrimAfterPeak = 256;
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305";
constexpr std::uint8_t kAlertBadCertificate = 42;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

void random_bytes(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

Address to_address(const sockaddr_storage& ss, socklen_t len) {
  Address a;
  std::memcpy(a.data(), &ss, std::min<std::size_t>(len, sizeof(ss)));
  a.resize(len);
  return a;
}

// IPv4-mapped addresses are shown as the IPv4 address they stand for.
Address unmapped(Address a) {
  if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
    return Address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()), a.port());
  return a;
}

// The destination in the socket's family (IPv4 on an IPv6 socket becomes IPv4-mapped).
Address for_socket(const Address& to, bool v6) {
  if (v6 && to.address().is_v4()) return Address(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  return to;
}

// The source IP address alone (an IPv4-mapped address counts as the IPv4 address it stands for):
// bounds per address must not be dodged by changing ports.
std::string address_key(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    return std::string(reinterpret_cast<const char*>(&in.sin_addr), 4);
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  const auto* b = reinterpret_cast<const char*>(&in6.sin6_addr);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return std::string(b + 12, 4);
  return std::string(b, 16);
}

QuicError err(ErrorKind k, std::string reason = {}, std::uint64_t code = 0, bool remote = false) {
  return QuicError{k, code, std::move(reason), remote};
}

// The close reason that a CONNECTION_CLOSE sent or received stands for.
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
    auto alert = static_cast<std::uint8_t>(code - NGTCP2_CRYPTO_ERROR);
    if (reason.empty()) reason = fmt::format("TLS alert {}", alert);
    // 42..46 and 48 are the certificate alerts; 116 is certificate_required.
    bool cert = (alert >= 42 && alert <= 46) || alert == 48 || alert == 116;
    return err(cert ? ErrorKind::certificate : ErrorKind::handshake, std::move(reason), alert, remote);
  }
  if (code == 0 && !remote) return err(ErrorKind::closed, std::move(reason));
  if (code == 0 && remote) return err(ErrorKind::application, std::move(reason), 0, true);
  return err(ErrorKind::transport, std::move(reason), code, remote);
}

struct GnutlsCred {
  gnutls_certificate_credentials_t cred = nullptr;
  ~GnutlsCred() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

Result<std::shared_ptr<GnutlsCred>> make_cred(const Identity* id) {
  auto c = std::make_shared<GnutlsCred>();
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

std::vector<gnutls_datum_t> alpn_datums(std::vector<std::string>& protos) {
  std::vector<gnutls_datum_t> v;
  for (auto& p : protos) v.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
  return v;
}

struct ServerState {
  ServerConfig config;
  std::shared_ptr<GnutlsCred> cred;
};

}  // namespace

struct ConnImpl;

// ---------------------------------------------------------------------------------------------
// Endpoint internals

struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
  asio::any_io_executor ex;
  std::shared_ptr<UdpSocket> socket;
  std::unique_ptr<DatagramOut> out;  // sends on `socket`
  asio::ip::udp::socket watch;  // a duplicate of the socket's descriptor, for readiness
  bool v6 = false;
  sockaddr_storage local{};
  socklen_t local_len = 0;

  std::mutex mu;
  bool closed = false;
  bool gso = true;
  std::shared_ptr<ServerState> server;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid;
  std::set<std::shared_ptr<ConnImpl>> conns;
  std::size_t handshaking = 0;  // server connections before their handshake finished
  std::size_t handshaking_peak = 0;  // since memory was last given back
  std::size_t server_conns = 0;  // server connections not yet retired
  // Per source IP address: server connections, and those of them whose address isn't proven
  // and whose handshake runs. An entry exists only while one of them does.
  struct PerAddress {
    std::size_t connections = 0;
    std::size_t unproven = 0;
  };
  std::unordered_map<std::string, PerAddress> by_address;
  ServerLimits limits;  // of the last listen(); kept for connections accepted before stop_listening()
  std::array<std::uint8_t, 32> token_secret{};
  std::size_t retries_sent = 0, refused = 0;
  std::deque<std::shared_ptr<ConnImpl>> accepted;
  WaitList accept_waiters;
  std::set<std::shared_ptr<ConnImpl>> touched;  // to flush after a receive batch
  bool waiting_writable = false;
  std::set<std::shared_ptr<ConnImpl>> blocked;  // waiting for the socket to take packets
  Bytes tx_buf;  // packets being written; shared, as every write holds the mutex

  explicit Impl(asio::any_io_executor e) : ex(e), watch(e) {}

  void start_receiving();
  asio::awaitable<void> receive_loop(std::shared_ptr<Impl> self);
  void handle_packet(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t fromlen);
  void flush_touched();
  // Sends `len` bytes of packets of `seg` bytes each (the last may be shorter) to `to`. False when
  // the socket is full (EAGAIN): the caller keeps the packets.
  bool send_packets(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len, std::size_t seg);
  void wait_writable();
  void send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& to, socklen_t tolen);
  void send_retry(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to, socklen_t tolen);
  void refuse_initial(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to, socklen_t tolen, std::string_view why);
  void handshake_ended();
  void close_all(std::uint64_t code, std::string_view reason);
};

// ---------------------------------------------------------------------------------------------
// Connections

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  std::shared_ptr<Endpoint::Impl> ep;
  std::mutex& mu;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<GnutlsCred> cred;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  TransportSettings ts;
  CertificateCheck verify;
  std::vector<std::string> alpn_offer;
  std::string alpn_chosen;
  Bytes peer_cert;
  std::optional<Fingerprint> peer_fp;
  bool cert_refused = false;
  bool counts_handshake = false;  // counted in ep->handshaking
  bool counts_unproven = false;   // counted in ep->by_address[addr_key].unproven
  bool counts_connection = false; // counted in ep->server_conns and ep->by_address[addr_key]
  std::string addr_key;           // the peer's IP address (server connections)
  std::vector<std::string> cids;  // keys in ep->by_cid

  enum class State { handshake, open, closing, draining, gone } state = State::handshake;
  std::optional<QuicError> reason;
  WaitList handshake_waiters;
  WaitList close_waiters;
  Bytes close_packet;

  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::vector<std::shared_ptr<StreamState>> sending;  // streams that may have data to send
  std::uint64_t serve_counter = 0;
  std::uint64_t conn_buffered = 0;
  std::deque<std::int64_t> incoming_uni, incoming_bi;
  WaitList accept_uni_waiters, accept_bi_waiters, open_waiters;

  std::deque<Bytes> dgram_in;
  std::size_t dgram_in_bytes = 0;
  WaitList dgram_waiters;
  std::deque<Bytes> dgram_out;
  std::size_t dgram_out_bytes = 0;
  int dgram_misses = 0;
  std::uint64_t dgrams_dropped = 0;
  std::uint64_t packets_sent = 0, packets_received = 0, bytes_sent = 0, bytes_received = 0;

  // Packets that the socket had no room for.
  Bytes pending_tx;
  std::size_t pending_seg = 0;
  sockaddr_storage pending_to{};
  socklen_t pending_to_len = 0;

  ConnImpl(std::shared_ptr<Endpoint::Impl> e, bool is_server)
      : ep(std::move(e)), mu(ep->mu), server(is_server), timer(ep->ex) {}
  ~ConnImpl() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&ep->local), ep->local_len},
                       {reinterpret_cast<sockaddr*>(&remote), remote_len},
                       nullptr};
  }

  bool is_closed() const { return reason.has_value(); }
  QuicError closed_error() const { return reason ? *reason : err(ErrorKind::closed); }

  // --- set-up ---
  Status init_tls(const ClientConfig* client, const ServerState* srv);
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p);
  static ngtcp2_callbacks callbacks(bool server);

  // --- events ---
  void read_packet(const std::uint8_t* data, std::size_t len);
  void on_timer();
  void arm_timer();
  void flush();
  void write_packets();
  void fail(QuicError e, const ngtcp2_connection_close_error* cc);

  void set_closed(QuicError e);
  void retire();
  void after_handshake();
  void handshake_done() {
    if (!counts_handshake) return;
    counts_handshake = false;
    --ep->handshaking;
    if (counts_unproven) {
      counts_unproven = false;
      auto it = ep->by_address.find(addr_key);
      if (it != ep->by_address.end()) --it->second.unproven;
    }
    ep->handshake_ended();
  }

  // --- operations (mutex held) ---
  void close_app(std::uint64_t code, std::string_view why);
  // Closes with a QUIC transport error (CONNECTION_REFUSED and the like) and a reason phrase.
  void refuse(std::uint64_t code, std::string_view why);
  std::shared_ptr<StreamState> add_stream(std::int64_t id, bool local);
  void release_remote_uni(StreamState& s);
  void maybe_forget(const std::shared_ptr<StreamState>& s);
  void mark_sending(const std::shared_ptr<StreamState>& s) {
    if (std::find(sending.begin(), sending.end(), s) == sending.end()) sending.push_back(s);
  }
  std::optional<std::size_t> datagram_limit() const;

  static ConnImpl* of(void* user) { return static_cast<ConnImpl*>(user); }
};

namespace {

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user, void*) {
  auto* c = ConnImpl::of(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto keep = it->second;  // the stream may be forgotten below
  auto& s = *keep;
  if (s.stop_sent || s.reset_by_peer) {
    // Nobody reads it: give the connection credit back at once.
    ngtcp2_conn_extend_max_offset(c->conn, len);
  } else {
    if (s.rpos > 0 && s.rpos == s.rbuf.size()) {
      s.rbuf.clear();
      s.rpos = 0;
    }
    s.rbuf.insert(s.rbuf.end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  if (s.fin_received && s.stop_sent) c->release_remote_uni(s);
  s.recv_waiters.wake_all();
  return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user, void*) {
  auto* c = ConnImpl::of(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  c->conn_buffered -= it->second->ack(len);
  it->second->send_waiters.wake_all();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* c = ConnImpl::of(user);
  c->add_stream(id, false);
  if (ngtcp2_is_bidi_stream(id)) {
    c->incoming_bi.push_back(id);
    c->accept_bi_waiters.wake_all();
  } else {
    c->incoming_uni.push_back(id);
    c->accept_uni_waiters.wake_all();
  }
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
  auto* c = ConnImpl::of(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto s = it->second;
  // ngtcp2 0.12 has no callback for a received STOP_SENDING: it resets the stream itself, and
  // the close that follows carries the peer's code.
  if (s->has_send && !s->reset_sent && !s->stopped_by_peer && !(s->fin_sent && s->buffered == 0))
    s->stopped_by_peer = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  c->conn_buffered -= s->release_send();
  s->send_closed = true;
  s->credit_returned = true;  // ngtcp2 gives the credit back itself on close
  s->send_waiters.wake_all();
  s->recv_waiters.wake_all();
  c->maybe_forget(s);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
  auto* c = ConnImpl::of(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto keep = it->second;  // the stream may be forgotten below
  auto& s = *keep;
  if (!s.reset_by_peer) {
    s.reset_by_peer = code;
    ngtcp2_conn_extend_max_offset(c->conn, s.unread());
    s.rbuf.clear();
    s.rpos = 0;
  }
  c->release_remote_uni(s);
  s.recv_waiters.wake_all();
  return 0;
}

int cb_extend_local_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  ConnImpl::of(user)->open_waiters.wake_all();
  return 0;
}

int cb_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
  auto* c = ConnImpl::of(user);
  c->dgram_in.emplace_back(data, data + len);
  c->dgram_in_bytes += len;
  while (c->dgram_in_bytes > c->ts.datagram_recv_buffer && c->dgram_in.size() > 1) {
    c->dgram_in_bytes -= c->dgram_in.front().size();
    c->dgram_in.pop_front();
  }
  c->dgram_waiters.wake_all();
  return 0;
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
  auto* c = ConnImpl::of(user);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = cid_key(*cid);
  c->ep->by_cid[key] = c->shared_from_this();
  c->cids.push_back(key);
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = ConnImpl::of(user);
  auto key = cid_key(*cid);
  c->ep->by_cid.erase(key);
  std::erase(c->cids, key);
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* user) {
  auto* c = ConnImpl::of(user);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
    c->alpn_chosen.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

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
  if (!c->verify) return 0;
  bool ok = false;
  try {
    ok = c->verify(PeerCertificate{c->peer_cert, *c->peer_fp});
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    c->cert_refused = true;
    return -1;
  }
  return 0;
}

}  // namespace

ngtcp2_callbacks ConnImpl::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_local_streams;
  cb.extend_max_local_streams_uni = cb_extend_local_streams;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.recv_datagram = cb_recv_datagram;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  return cb;
}

void ConnImpl::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.log_printf = ngtcp2_log_sink();
  sync_tls_logging();
  s.initial_rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(ts.initial_rtt).count();
  s.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(ts.handshake_timeout).count();
  switch (ts.congestion) {
    case CongestionControl::bbr: s.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case CongestionControl::bbr2: s.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
    case CongestionControl::cubic: s.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case CongestionControl::reno: s.cc_algo = NGTCP2_CC_ALGO_RENO; break;
  }
  s.max_tx_udp_payload_size = std::max<std::size_t>(1200, std::min<std::size_t>(ts.max_udp_payload, kRecvBuf - 48));
  s.no_pmtud = ts.mtu_discovery ? 0 : 1;
  s.max_window = ts.connection_window;
  s.max_stream_window = ts.stream_window;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = ts.stream_window;
  p.initial_max_stream_data_bidi_remote = ts.stream_window;
  p.initial_max_stream_data_uni = ts.stream_window;
  p.initial_max_data = ts.connection_window;
  p.initial_max_streams_bidi = ts.max_streams_bidi;
  p.initial_max_streams_uni = ts.max_streams_uni;
  p.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(ts.idle_timeout).count();
  p.max_udp_payload_size = kRecvBuf - 48;
  p.max_datagram_frame_size = std::min<std::size_t>(ts.datagram_recv_buffer, 65535);
}

Status ConnImpl::init_tls(const ClientConfig* client, const ServerState* srv) {
  int rc = gnutls_init(&tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return tessary::failf("gnutls_init: {}", gnutls_strerror(rc));
  rc = server ? ngtcp2_crypto_gnutls_configure_server_session(tls) : ngtcp2_crypto_gnutls_configure_client_session(tls);
  if (rc != 0) return tessary::fail("can't configure the TLS session for QUIC");
  if ((rc = gnutls_priority_set_direct(tls, kPriority, nullptr)) < 0) return failf("TLS priority: {}", gnutls_strerror(rc));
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
    auto c = make_cred(client->identity ? &*client->identity : nullptr);
    if (!c) return tessary::fail(c.error());
    cred = *c;
    boost::system::error_code ec;
    asio::ip::make_address(client->server_name, ec);
    if (!client->server_name.empty() && ec)  // no SNI for an address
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

std::shared_ptr<StreamState> ConnImpl::add_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->local = local;
  bool bidi = ngtcp2_is_bidi_stream(id);
  s->has_send = bidi || local;
  s->has_recv = bidi || !local;
  if (!s->has_recv) s->credit_returned = true;
  if (bidi) s->credit_returned = true;  // ngtcp2 returns bidirectional credit itself
  streams[id] = s;
  return s;
}

// ngtcp2 0.12 never closes incoming unidirectional streams, so their credit never comes back by
// itself: give it back once the peer can send nothing more on the stream.
void ConnImpl::release_remote_uni(StreamState& s) {
  if (s.credit_returned || s.local || ngtcp2_is_bidi_stream(s.id)) return;
  s.credit_returned = true;
  ngtcp2_conn_extend_max_streams_uni(conn, 1);
  auto it = streams.find(s.id);
  if (it != streams.end()) maybe_forget(it->second);
}

void ConnImpl::maybe_forget(const std::shared_ptr<StreamState>& s) {
  if (s->send_handle || s->recv_handle) return;
  bool recv_done = !s->has_recv || s->fin_received || s->reset_by_peer || s->stop_sent;
  bool send_done = !s->has_send || s->send_closed || s->reset_sent;
  bool queued = std::find(incoming_uni.begin(), incoming_uni.end(), s->id) != incoming_uni.end() ||
                std::find(incoming_bi.begin(), incoming_bi.end(), s->id) != incoming_bi.end();
  if (recv_done && send_done && !queued && s->credit_returned && (s->send_closed || !s->has_send || !s->local)) {
    streams.erase(s->id);
    std::erase(sending, s);
  }
}

std::optional<std::size_t> ConnImpl::datagram_limit() const {
  if (state != State::open) return std::nullopt;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (!rp || rp->max_datagram_frame_size == 0) return std::nullopt;
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn, &st);
  // Short header (1 + CID + 4-byte packet number), AEAD tag, frame type and length.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16 + 1 + 2;
  std::size_t mtu = std::max<std::size_t>(st.max_tx_udp_payload_size, 1200);
  std::size_t by_packet = mtu > overhead ? mtu - overhead : 0;
  std::size_t by_peer = rp->max_datagram_frame_size > 3 ? rp->max_datagram_frame_size - 3 : 0;
  return std::min(by_packet, by_peer);
}

void ConnImpl::set_closed(QuicError e) {
  if (!reason) reason = std::move(e);
  handshake_waiters.wake_all();
  close_waiters.wake_all();
  accept_uni_waiters.wake_all();
  accept_bi_waiters.wake_all();
  open_waiters.wake_all();
  dgram_waiters.wake_all();
  for (auto& [id, s] : streams) {
    s->send_waiters.wake_all();
    s->recv_waiters.wake_all();
  }
  ep->accept_waiters.wake_all();
}

// Sends a CONNECTION_CLOSE (when `cc` is given) and enters the closing period, after which the
// connection is forgotten.
void ConnImpl::fail(QuicError e, const ngtcp2_connection_close_error* cc) {
  if (state == State::closing || state == State::draining || state == State::gone) return;
  TLOG_DEBUG("tessary_link::quic", "connection closing: {}", e.to_string());
  if (cc) {
    std::uint8_t buf[kRecvBuf];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, cc, now_ts());
    if (n > 0) {
      close_packet.assign(buf, buf + n);
      ep->send_packets(reinterpret_cast<sockaddr*>(&remote), remote_len, buf, n, 0);
    }
  }
  state = State::closing;
  set_closed(std::move(e));
  // Stay reachable for three probe time-outs so that late packets get the close again.
  ngtcp2_duration pto = ngtcp2_conn_get_pto(conn);
  auto self = shared_from_this();
  timer.expires_after(std::chrono::nanoseconds(3 * pto));
  armed = 0;
  timer.async_wait([self](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lk(self->mu);
    self->retire();
  });
}

void ConnImpl::retire() {
  if (state == State::gone) return;
  if (!reason) set_closed(err(ErrorKind::closed));
  state = State::gone;
  handshake_done();
  if (counts_connection) {
    counts_connection = false;
    --ep->server_conns;
    auto it = ep->by_address.find(addr_key);
    if (it != ep->by_address.end() && --it->second.connections == 0) ep->by_address.erase(it);
  }
  for (auto& k : cids) {
    auto it = ep->by_cid.find(k);
    if (it != ep->by_cid.end() && it->second.get() == this) ep->by_cid.erase(it);
  }
  cids.clear();
  timer.cancel();
  pending_tx.clear();
  ep->blocked.erase(shared_from_this());
  ep->touched.erase(shared_from_this());
  ep->conns.erase(shared_from_this());
}

void ConnImpl::after_handshake() {
  if (state != State::handshake || !ngtcp2_conn_get_handshake_completed(conn)) return;
  if (!server && !alpn_offer.empty() &&
      std::find(alpn_offer.begin(), alpn_offer.end(), alpn_chosen) == alpn_offer.end()) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, kAlertNoApplicationProtocol, nullptr, 0);
    fail(err(ErrorKind::handshake, "the server chose no offered application protocol", kAlertNoApplicationProtocol), &cc);
    return;
  }
  state = State::open;
  handshake_done();
  handshake_waiters.wake_all();
  if (server) {
    if (ep->accepted.size() >= ep->limits.accept_queue) {
      ++ep->refused;
      refuse(NGTCP2_CONNECTION_REFUSED, "the server is busy");
      return;
    }
    ep->accepted.push_back(shared_from_this());
    ep->accept_waiters.wake_all();
  }
}

void ConnImpl::read_packet(const std::uint8_t* data, std::size_t len) {
  if (state == State::closing) {
    if (!close_packet.empty())
      ep->send_packets(reinterpret_cast<sockaddr*>(&remote), remote_len, close_packet.data(), close_packet.size(), 0);
    return;
  }
  if (state == State::draining || state == State::gone) return;
  ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  ++packets_received;
  bytes_received += len;
  int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ts());
  if (rv == 0) {
    after_handshake();
    ep->touched.insert(shared_from_this());
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error got;
      ngtcp2_conn_get_connection_close_error(conn, &got);
      auto e = classify_close(got, true);
      fail(std::move(e), nullptr);
      state = State::draining;
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      set_closed(err(ErrorKind::transport, "connection dropped"));
      retire();
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      set_closed(err(ErrorKind::handshake, "no common QUIC version", 0, true));
      retire();
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      QuicError e;
      if (cert_refused)
        e = err(ErrorKind::certificate, "the peer's certificate was refused", kAlertBadCertificate);
      else
        e = classify_close(cc, false);
      fail(std::move(e), &cc);
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      fail(err(ErrorKind::transport, ngtcp2_strerror(rv), cc.error_code), &cc);
      return;
  }
}

void ConnImpl::on_timer() {
  if (state == State::closing || state == State::draining || state == State::gone) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    set_closed(err(ErrorKind::idle_timeout));
    retire();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    set_closed(err(ErrorKind::idle_timeout, "handshake timed out"));
    retire();
    return;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    fail(err(ErrorKind::transport, ngtcp2_strerror(rv), cc.error_code), &cc);
    return;
  }
  flush();
}

void ConnImpl::arm_timer() {
  if (state == State::closing || state == State::draining || state == State::gone) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  if (exp == armed) return;
  armed = exp;
  if (exp == UINT64_MAX) {
    timer.cancel();
    return;
  }
  ngtcp2_tstamp now = now_ts();
  auto delay = std::chrono::nanoseconds(exp > now ? exp - now : 0);
  timer.expires_after(delay);
  auto self = shared_from_this();
  timer.async_wait([self, exp](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lk(self->mu);
    if (self->armed != exp) return;
    self->armed = UINT64_MAX;
    self->on_timer();
  });
}

void ConnImpl::flush() {
  if (state == State::gone || state == State::closing || state == State::draining) return;
  if (!pending_tx.empty()) {
    if (!ep->send_packets(reinterpret_cast<sockaddr*>(&pending_to), pending_to_len, pending_tx.data(), pending_tx.size(),
                          pending_seg)) {
      ep->blocked.insert(shared_from_this());
      ep->wait_writable();
      return;
    }
    pending_tx.clear();
  }
  write_packets();
  if (state == State::open || state == State::handshake) arm_timer();
}

// Fills packets: queued datagrams first, then stream data by priority (round robin within one
// priority), and sends them in GSO batches of equal-sized packets.
void ConnImpl::write_packets() {
  const std::size_t max_pkt = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  // ngtcp2 paces by itself (it writes nothing before the next send time), so no quantum here.
  const std::size_t limit = kMaxPacketsPerFlush;
  if (ep->tx_buf.size() < max_pkt * kMaxGsoPackets) ep->tx_buf.resize(max_pkt * kMaxGsoPackets);
  Bytes& batch = ep->tx_buf;
  std::size_t batch_len = 0, seg = 0, count = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ts();

  auto send_batch = [&]() -> bool {
    if (batch_len == 0) return true;
    bool ok = ep->send_packets(reinterpret_cast<sockaddr*>(&remote), remote_len, batch.data(), batch_len,
                               batch_len > seg ? seg : 0);
    if (!ok) {
      pending_tx.assign(batch.begin(), batch.begin() + batch_len);
      pending_seg = batch_len > seg ? seg : 0;
      std::memcpy(&pending_to, &remote, remote_len);
      pending_to_len = remote_len;
      ep->blocked.insert(shared_from_this());
      ep->wait_writable();
    }
    batch_len = 0;
    seg = 0;
    return ok;
  };

  while (count < limit) {
    std::uint8_t* dest = batch.data() + batch_len;
    ngtcp2_ssize nwrite = 0;
    bool wrote_dgram_attempt = false;

    if (!dgram_out.empty() && state == State::open) {
      wrote_dgram_attempt = true;
      ngtcp2_vec v{dgram_out.front().data(), dgram_out.front().size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, dest, max_pkt, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                           0, &v, 1, ts);
      if (accepted) {
        dgram_out_bytes -= dgram_out.front().size();
        dgram_out.pop_front();
        dgram_misses = 0;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (dgram_out.empty() || !accepted) wrote_dgram_attempt = false;
        else continue;
      } else if (nwrite < 0) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
        fail(err(ErrorKind::transport, ngtcp2_strerror(static_cast<int>(nwrite)), cc.error_code), &cc);
        return;
      } else if (!accepted && ++dgram_misses > 2) {
        // It no longer fits a packet (the path shrank): drop it rather than stall the queue.
        dgram_out_bytes -= dgram_out.front().size();
        dgram_out.pop_front();
        ++dgrams_dropped;
        dgram_misses = 0;
      }
    }

    if (!wrote_dgram_attempt || nwrite == NGTCP2_ERR_WRITE_MORE) {
      // Stream data, or a packet without any (acknowledgements, control frames).
      std::shared_ptr<StreamState> best;
      if (state == State::open) {
        bool conn_credit = ngtcp2_conn_get_max_data_left(conn) > 0;
        std::erase_if(sending, [](const auto& s) { return !s->send_pending(); });
        for (auto& s : sending) {
          bool fin_only = s->unsent() == 0;
          if (!fin_only && (!conn_credit || ngtcp2_conn_get_max_stream_data_left(conn, s->id) == 0)) continue;
          if (!best || s->priority > best->priority || (s->priority == best->priority && s->served < best->served))
            best = s;
        }
      }
      ngtcp2_vec iov[16];
      int niov = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::int64_t sid = -1;
      if (best) {
        sid = best->id;
        niov = best->fill_iov(iov, 16);
        if (best->fin_queued) {
          std::uint64_t in_iov = 0;
          for (int i = 0; i < niov; ++i) in_iov += iov[i].len;
          if (in_iov == best->unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, max_pkt, &ndatalen, flags, sid, iov, niov, ts);
      if (best && ndatalen >= 0) {
        best->advance(static_cast<std::size_t>(ndatalen));
        best->served = ++serve_counter;
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && best->unsent() == 0) best->fin_sent = true;
      }
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (best) {
            if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED && !best->reset_sent) {
              best->peer_shut = true;
              best->send_waiters.wake_all();
            }
            std::erase(sending, best);
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
              // Back on the list once the peer grants more; nothing else to try on this pass.
              best->served = ++serve_counter;
              sending.push_back(best);
            }
          }
          // Try again without this stream; stop if it keeps blocking.
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, max_pkt, &ndatalen, 0, -1, nullptr, 0, ts);
            if (nwrite < 0) break;
          } else {
            continue;
          }
        } else {
          ngtcp2_connection_close_error cc;
          ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
          fail(err(ErrorKind::transport, ngtcp2_strerror(static_cast<int>(nwrite)), cc.error_code), &cc);
          return;
        }
      }
    }

    if (nwrite == 0) break;
    std::size_t n = static_cast<std::size_t>(nwrite);
    ++count;
    ++packets_sent;
    bytes_sent += n;
    if (seg == 0) {
      seg = n;
      batch_len = n;
    } else {
      batch_len += n;
    }
    // A short packet ends a GSO batch; so does a full one.
    if (n < seg || batch_len + max_pkt > batch.size()) {
      if (!send_batch()) break;
    }
  }
  if (batch_len) send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  // Writers blocked on the send window may proceed as data left the buffers.
}

void ConnImpl::refuse(std::uint64_t code, std::string_view why) {
  if (state == State::closing || state == State::draining || state == State::gone) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error(&cc, code, reinterpret_cast<const std::uint8_t*>(why.data()),
                                                    why.size());
  fail(err(ErrorKind::transport, std::string(why), code), &cc);
}

void ConnImpl::close_app(std::uint64_t code, std::string_view why) {
  if (state == State::closing || state == State::draining || state == State::gone) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(why.data()),
                                                      why.size());
  fail(err(ErrorKind::closed, std::string(why), code), &cc);
}

// ---------------------------------------------------------------------------------------------
// Endpoint I/O

bool Endpoint::Impl::send_packets(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                                  std::size_t seg) {
  return quic::send_packets(*out, gso, to, tolen, data, len, seg);
}

void Endpoint::Impl::wait_writable() {
  if (waiting_writable || closed) return;
  waiting_writable = true;
  auto self = shared_from_this();
  watch.async_wait(asio::socket_base::wait_write, [self](boost::system::error_code ec) {
    std::lock_guard lk(self->mu);
    self->waiting_writable = false;
    if (ec || self->closed) return;
    auto conns = std::move(self->blocked);
    self->blocked.clear();
    for (auto& c : conns) c->flush();
  });
}

void Endpoint::Impl::send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& to, socklen_t tolen) {
  std::uint8_t buf[256];
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                        versions, 1);
  if (n > 0) send_packets(reinterpret_cast<const sockaddr*>(&to), tolen, buf, static_cast<std::size_t>(n), 0);
}

void Endpoint::Impl::handle_packet(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                                   socklen_t fromlen) {
  if (len == 0) return;  // ngtcp2 asserts on an empty packet
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server && len >= 1200) send_version_negotiation(vc, from, fromlen);
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;
    c->read_packet(data, len);
    return;
  }
  if (!server || closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  const ServerLimits& lim = limits;
  if (handshaking >= lim.max_handshakes) return;  // dropped: the client tries again later

  std::string key = address_key(from);
  auto per_it = by_address.find(key);
  std::size_t from_here = per_it == by_address.end() ? 0 : per_it->second.connections;
  std::size_t unproven_here = per_it == by_address.end() ? 0 : per_it->second.unproven;
  if (lim.max_connections && server_conns >= lim.max_connections) {
    refuse_initial(hd, from, fromlen, "too many connections");
    return;
  }
  if (lim.max_connections_per_address && from_here >= lim.max_connections_per_address) {
    refuse_initial(hd, from, fromlen, "too many connections from this address");
    return;
  }
  // A Retry token proves that the client receives at its address: forged sources can't show one.
  ngtcp2_cid odcid = hd.dcid;
  bool proven = false;
  if (hd.token.len > 0) {
    if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return;  // we issue no other tokens
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(), token_secret.size(),
                                         hd.version, reinterpret_cast<const sockaddr*>(&from), fromlen, &hd.dcid,
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count(),
                                         now_ts()) != 0)
      return;
    proven = true;
  }
  if (!proven && (handshaking >= lim.retry_above || unproven_here >= lim.max_handshakes_per_address)) {
    send_retry(hd, from, fromlen);
    return;
  }

  auto c = std::make_shared<ConnImpl>(shared_from_this(), true);
  c->ts = server->config.transport;
  c->verify = server->config.client_auth.check;
  c->alpn_offer = server->config.alpn;
  std::memcpy(&c->remote, &from, fromlen);
  c->remote_len = fromlen;
  if (!c->init_tls(nullptr, server.get())) return;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->fill_settings(settings, params);
  params.original_dcid = odcid;
  if (proven) {
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_path p = c->path();
  auto cbs = ConnImpl::callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &p, hd.version, &cbs, &settings, &params, nullptr, c.get()) != 0)
    return;
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  if (c->ts.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, std::chrono::duration_cast<std::chrono::nanoseconds>(c->ts.keep_alive).count());
  for (const ngtcp2_cid* id : {&scid, &hd.dcid}) {
    auto k = cid_key(*id);
    by_cid[k] = c;
    c->cids.push_back(k);
  }
  conns.insert(c);
  auto& per = by_address[key];
  ++per.connections;
  ++server_conns;
  c->addr_key = std::move(key);
  c->counts_connection = true;
  if (!proven) {
    ++per.unproven;
    c->counts_unproven = true;
  }
  ++handshaking;
  handshaking_peak = std::max(handshaking_peak, handshaking);
  c->counts_handshake = true;
  c->read_packet(data, len);
  if (c->state == ConnImpl::State::handshake) c->flush();
  // A genuine first Initial is answered at once (at least acknowledged). Nothing to send means
  // that it didn't decrypt: forget the attempt rather than hold it until the handshake time-out.
  if (c->state != ConnImpl::State::handshake || c->packets_sent == 0) c->retire();
}

void Endpoint::Impl::send_retry(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to, socklen_t tolen) {
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kCidLen;
  random_bytes(retry_scid.data, kCidLen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tlen = ngtcp2_crypto_generate_retry_token(token, token_secret.data(), token_secret.size(), hd.version,
                                                         reinterpret_cast<const sockaddr*>(&to), tolen, &retry_scid,
                                                         &hd.dcid, now_ts());
  if (tlen < 0) return;
  std::uint8_t buf[256];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                             static_cast<std::size_t>(tlen));
  if (n <= 0) return;
  ++retries_sent;
  send_packets(reinterpret_cast<const sockaddr*>(&to), tolen, buf, static_cast<std::size_t>(n), 0);
}

// Answers an Initial with CONNECTION_CLOSE (CONNECTION_REFUSED), keeping no state.
void Endpoint::Impl::refuse_initial(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to, socklen_t tolen,
                                    std::string_view why) {
  ++refused;
  std::uint8_t buf[kRecvBuf];
  // The client's destination connection ID derives the Initial keys: it goes in as `scid`.
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                        NGTCP2_CONNECTION_REFUSED,
                                                        reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
  if (n > 0) send_packets(reinterpret_cast<const sockaddr*>(&to), tolen, buf, static_cast<std::size_t>(n), 0);
}

void Endpoint::Impl::handshake_ended() {
  // Give the memory of a flood's abandoned handshakes back once it is over.
  if (handshaking <= kTrimBelow && handshaking_peak >= kTrimAfterPeak) {
    handshaking_peak = handshaking;
    ::malloc_trim(0);
  }
}

void Endpoint::Impl::flush_touched() {
  auto list = std::move(touched);
  touched.clear();
  for (auto& c : list) c->flush();
}

void Endpoint::Impl::start_receiving() {
  // On a strand of its own: the wait below is armed under the endpoint's lock, and its completion
  // must not run (and end the loop) while the arming thread still holds that lock.
  auto self = shared_from_this();
  asio::co_spawn(asio::make_strand(ex), receive_loop(self), asio::detached);
}

// `self` keeps the endpoint's state (and its mutex) alive for as long as the loop runs.
asio::awaitable<void> Endpoint::Impl::receive_loop(std::shared_ptr<Impl> self) {
  std::vector<std::array<std::uint8_t, kRecvBuf>> bufs(kRecvBatch);
  std::vector<mmsghdr> msgs(kRecvBatch);
  std::vector<iovec> iovs(kRecvBatch);
  std::vector<sockaddr_storage> froms(kRecvBatch);
  for (;;) {
    // The wait is started under the endpoint's lock: close_all() closes `watch` under the same lock
    // from another thread, and an asio socket must not be waited on and closed at the same time.
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries with
    // captures twice.
    auto arm = [self](auto handler) {
      std::unique_lock lk(self->mu);
      if (self->closed) {
        lk.unlock();
        auto hex = asio::get_associated_executor(handler, self->ex);
        asio::post(hex, [h = std::move(handler)]() mutable {
          std::move(h)(boost::system::error_code(asio::error::operation_aborted));
        });
        return;
      }
      self->watch.async_wait(asio::socket_base::wait_read, std::move(handler));
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(arm, token);
    if (ec) co_return;
    std::lock_guard lk(self->mu);
    if (self->closed) co_return;
    for (int rounds = 0; rounds < 8; ++rounds) {
      for (std::size_t i = 0; i < kRecvBatch; ++i) {
        iovs[i] = {bufs[i].data(), kRecvBuf};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &froms[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(self->socket->native_handle(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any packet we accept
        self->handle_packet(bufs[i].data(), msgs[i].msg_len, froms[i], msgs[i].msg_hdr.msg_namelen);
      }
      // Acknowledge and send once per batch: per packet is far too slow, per wake-up acknowledges
      // too late when the peer is fast.
      self->flush_touched();
      if (static_cast<std::size_t>(n) < kRecvBatch) break;
    }
  }
}

void Endpoint::Impl::close_all(std::uint64_t code, std::string_view reason) {
  closed = true;
  server.reset();
  auto all = conns;
  for (auto& c : all) {
    c->close_app(code, reason);
    c->retire();
  }
  accepted.clear();
  accept_waiters.wake_all();
  boost::system::error_code ec;
  watch.cancel(ec);
  watch.close(ec);
}

// ---------------------------------------------------------------------------------------------
// Public handles

namespace {

class QuicSendStream final : public SendStream {
 public:
  QuicSendStream(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {
    s_->send_handle = true;
  }
  ~QuicSendStream() override {
    std::lock_guard lk(c_->mu);
    s_->send_handle = false;
    if (!c_->is_closed() && !s_->fin_queued && !s_->reset_sent && !s_->stopped_by_peer) {
      s_->fin_queued = true;
      c_->mark_sending(s_);
      c_->flush();
    }
    c_->maybe_forget(s_);
  }

  std::uint64_t buffered() const override {
    std::lock_guard lk(c_->mu);
    return s_->buffered;
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(s_->id); }

  asio::awaitable<QResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return 0;
    auto c = c_;
    auto s = s_;
    co_return co_await rt::wait_for<QResult<std::size_t>>(
        c->mu, s->send_waiters,
        [&]() -> std::optional<QResult<std::size_t>> {
          // The peer stopped a unidirectional stream: its code arrives with the close shortly.
          if (s->peer_shut && !s->stopped_by_peer && !c->is_closed() && !ngtcp2_is_bidi_stream(s->id))
            return std::nullopt;
          if (auto e = check()) return std::unexpected(*e);
          std::uint64_t room_stream = c->ts.stream_send_buffer > s->buffered ? c->ts.stream_send_buffer - s->buffered : 0;
          std::uint64_t room_conn = c->ts.send_window > c->conn_buffered ? c->ts.send_window - c->conn_buffered : 0;
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({room_stream, room_conn, data.size()}));
          if (n == 0) {
            // Wake when acknowledgements free room on any stream of the connection.
            return std::nullopt;
          }
          s->queue(data.first(n));
          c->conn_buffered += n;
          c->mark_sending(s);
          c->flush();
          return n;
        });
  }

  QStatus finish() override {
    std::lock_guard lk(c_->mu);
    if (auto e = check()) return std::unexpected(*e);
    s_->fin_queued = true;
    c_->mark_sending(s_);
    c_->flush();
    return {};
  }

  void reset(std::uint64_t code) override {
    std::lock_guard lk(c_->mu);
    if (c_->is_closed() || s_->reset_sent || s_->send_closed) return;
    s_->reset_sent = true;
    ngtcp2_conn_shutdown_stream_write(c_->conn, s_->id, code);
    c_->conn_buffered -= s_->release_send();
    std::erase(c_->sending, s_);
    s_->send_waiters.wake_all();
    c_->flush();
  }

  QStatus set_priority(std::int32_t priority) override {
    std::lock_guard lk(c_->mu);
    if (c_->is_closed()) return std::unexpected(c_->closed_error());
    if (s_->reset_sent || s_->send_closed || s_->fin_sent) return std::unexpected(err(ErrorKind::stream_closed));
    s_->priority = priority;
    return {};
  }

  asio::awaitable<QStatus> wait_acked() override {
    auto c = c_;
    auto s = s_;
    co_return co_await rt::wait_for<QStatus>(
        c->mu, s->send_waiters,
        [&]() -> std::optional<QStatus> {
          if (s->stopped_by_peer) return std::unexpected(err(ErrorKind::stream_stopped, {}, *s->stopped_by_peer, true));
          if (s->reset_sent) return std::unexpected(err(ErrorKind::stream_closed, "reset"));
          // Everything up to the FIN sent and acknowledged (the data leaves the buffer on ACK).
          if (s->fin_sent && s->buffered == 0) return QStatus{};
          if (c->is_closed()) return std::unexpected(c->closed_error());
          return std::nullopt;
        });
  }

 private:
  // Why writing can't go on, if it can't (mutex held).
  std::optional<QuicError> check() const {
    if (s_->stopped_by_peer) return err(ErrorKind::stream_stopped, {}, *s_->stopped_by_peer, true);
    if (c_->is_closed()) return c_->closed_error();
    if (s_->peer_shut) return err(ErrorKind::stream_stopped, {}, 0, true);
    if (s_->reset_sent || s_->fin_queued || s_->send_closed) return err(ErrorKind::stream_closed);
    return std::nullopt;
  }

  std::shared_ptr<ConnImpl> c_;
  std::shared_ptr<StreamState> s_;
};

class QuicRecvStream final : public RecvStream {
 public:
  QuicRecvStream(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {
    s_->recv_handle = true;
  }
  ~QuicRecvStream() override {
    std::lock_guard lk(c_->mu);
    s_->recv_handle = false;
    if (!c_->is_closed() && !(s_->fin_received && s_->unread() == 0) && !s_->reset_by_peer) stop_locked(0);
    if (!c_->is_closed() && !s_->credit_returned && (s_->fin_received || s_->reset_by_peer)) {
      c_->release_remote_uni(*s_);
      c_->flush();
    }
    c_->maybe_forget(s_);
  }

  std::uint64_t buffered() const override {
    std::lock_guard lk(c_->mu);
    return s_->unread();
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(s_->id); }

  asio::awaitable<QResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    auto c = c_;
    auto s = s_;
    co_return co_await rt::wait_for<QResult<std::size_t>>(
        c->mu, s->recv_waiters,
        [&]() -> std::optional<QResult<std::size_t>> {
          if (s->stop_sent) return std::unexpected(err(ErrorKind::stream_closed, "stopped"));
          if (s->reset_by_peer) return std::unexpected(err(ErrorKind::stream_reset, {}, *s->reset_by_peer, true));
          if (s->unread() > 0) {
            std::size_t n = std::min(buf.size(), s->unread());
            std::memcpy(buf.data(), s->rbuf.data() + s->rpos, n);
            s->rpos += n;
            if (s->rpos == s->rbuf.size()) {
              s->rbuf.clear();
              s->rpos = 0;
            } else if (s->rpos > (1u << 20) && s->rpos * 2 > s->rbuf.size()) {
              s->rbuf.erase(s->rbuf.begin(), s->rbuf.begin() + static_cast<std::ptrdiff_t>(s->rpos));
              s->rpos = 0;
            }
            if (!c->is_closed()) {
              ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, n);
              ngtcp2_conn_extend_max_offset(c->conn, n);
              c->flush();
            }
            return n;
          }
          if (s->fin_received) {
            if (!s->credit_returned && !c->is_closed()) {
              c->release_remote_uni(*s);
              c->flush();
            }
            return std::size_t{0};
          }
          if (c->is_closed()) return std::unexpected(c->closed_error());
          return std::nullopt;
        });
  }

  void stop(std::uint64_t code) override {
    std::lock_guard lk(c_->mu);
    stop_locked(code);
  }

 private:
  void stop_locked(std::uint64_t code) {
    if (c_->is_closed() || s_->stop_sent) return;
    s_->stop_sent = true;
    ngtcp2_conn_shutdown_stream_read(c_->conn, s_->id, code);
    ngtcp2_conn_extend_max_offset(c_->conn, s_->unread());
    s_->rbuf.clear();
    s_->rpos = 0;
    if (s_->fin_received) c_->release_remote_uni(*s_);
    s_->recv_waiters.wake_all();
    c_->flush();
  }

  std::shared_ptr<ConnImpl> c_;
  std::shared_ptr<StreamState> s_;
};

class QuicConnection final : public Connection {
 public:
  explicit QuicConnection(std::shared_ptr<ConnImpl> c) : c_(std::move(c)) {}
  ~QuicConnection() override {
    std::lock_guard lk(c_->mu);
    c_->close_app(0, {});
  }

  asio::awaitable<QResult<std::unique_ptr<SendStream>>> open_uni() override {
    auto c = c_;
    co_return co_await rt::wait_for<QResult<std::unique_ptr<SendStream>>>(
        c->mu, c->open_waiters,
        [&]() -> std::optional<QResult<std::unique_ptr<SendStream>>> {
          if (c->is_closed()) return std::unexpected(c->closed_error());
          std::int64_t id;
          int rv = ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
          if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
          if (rv != 0) return std::unexpected(err(ErrorKind::transport, ngtcp2_strerror(rv)));
          auto s = c->add_stream(id, true);
          return std::unique_ptr<SendStream>(new QuicSendStream(c, s));
        });
  }

  asio::awaitable<QResult<BiStream>> open_bi() override {
    auto c = c_;
    co_return co_await rt::wait_for<QResult<BiStream>>(
        c->mu, c->open_waiters,
        [&]() -> std::optional<QResult<BiStream>> {
          if (c->is_closed()) return std::unexpected(c->closed_error());
          std::int64_t id;
          int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
          if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
          if (rv != 0) return std::unexpected(err(ErrorKind::transport, ngtcp2_strerror(rv)));
          auto s = c->add_stream(id, true);
          return BiStream{std::make_unique<QuicSendStream>(c, s), std::make_unique<QuicRecvStream>(c, s)};
        });
  }

  asio::awaitable<QResult<std::unique_ptr<RecvStream>>> accept_uni() override {
    auto c = c_;
    co_return co_await rt::wait_for<QResult<std::unique_ptr<RecvStream>>>(
        c->mu, c->accept_uni_waiters,
        [&]() -> std::optional<QResult<std::unique_ptr<RecvStream>>> {
          if (!c->incoming_uni.empty()) {
            auto id = c->incoming_uni.front();
            c->incoming_uni.pop_front();
            return std::unique_ptr<RecvStream>(new QuicRecvStream(c, c->streams.at(id)));
          }
          if (c->is_closed()) return std::unexpected(c->closed_error());
          return std::nullopt;
        });
  }

  asio::awaitable<QResult<BiStream>> accept_bi() override {
    auto c = c_;
    co_return co_await rt::wait_for<QResult<BiStream>>(
        c->mu, c->accept_bi_waiters,
        [&]() -> std::optional<QResult<BiStream>> {
          if (!c->incoming_bi.empty()) {
            auto id = c->incoming_bi.front();
            c->incoming_bi.pop_front();
            auto s = c->streams.at(id);
            return BiStream{std::make_unique<QuicSendStream>(c, s), std::make_unique<QuicRecvStream>(c, s)};
          }
          if (c->is_closed()) return std::unexpected(c->closed_error());
          return std::nullopt;
        });
  }

  QStatus send_datagram(std::span<const std::uint8_t> data) override {
    std::lock_guard lk(c_->mu);
    if (c_->is_closed()) return std::unexpected(c_->closed_error());
    auto limit = c_->datagram_limit();
    if (!limit) return std::unexpected(err(ErrorKind::datagrams_unsupported));
    if (data.size() > *limit)
      return std::unexpected(err(ErrorKind::datagram_too_large, fmt::format("{} bytes, at most {}", data.size(), *limit)));
    c_->dgram_out.emplace_back(data.begin(), data.end());
    c_->dgram_out_bytes += data.size();
    while (c_->dgram_out_bytes > c_->ts.datagram_send_buffer && c_->dgram_out.size() > 1) {
      c_->dgram_out_bytes -= c_->dgram_out.front().size();
      c_->dgram_out.pop_front();
      ++c_->dgrams_dropped;
    }
    c_->flush();
    return {};
  }

  asio::awaitable<QResult<Bytes>> read_datagram() override {
    auto c = c_;
    co_return co_await rt::wait_for<QResult<Bytes>>(
        c->mu, c->dgram_waiters,
        [&]() -> std::optional<QResult<Bytes>> {
          if (!c->dgram_in.empty()) {
            Bytes b = std::move(c->dgram_in.front());
            c->dgram_in.pop_front();
            c->dgram_in_bytes -= b.size();
            return b;
          }
          if (c->is_closed()) return std::unexpected(c->closed_error());
          return std::nullopt;
        });
  }

  std::optional<std::size_t> max_datagram_size() const override {
    std::lock_guard lk(c_->mu);
    if (c_->is_closed()) return std::nullopt;
    return c_->datagram_limit();
  }

  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lk(c_->mu);
    c_->close_app(code, reason);
  }

  asio::awaitable<QuicError> closed() override {
    auto c = c_;
    co_return co_await rt::wait_for<QuicError>(
        c->mu, c->close_waiters, [&]() -> std::optional<QuicError> { return c->reason; });
  }

  std::optional<QuicError> close_reason() const override {
    std::lock_guard lk(c_->mu);
    return c_->reason;
  }

  Address remote_address() const override {
    std::lock_guard lk(c_->mu);
    return unmapped(to_address(c_->remote, c_->remote_len));
  }
  Address local_address() const override {
    std::lock_guard lk(c_->mu);
    return unmapped(to_address(c_->ep->local, c_->ep->local_len));
  }
  Bytes peer_certificate() const override {
    std::lock_guard lk(c_->mu);
    return c_->peer_cert;
  }
  std::optional<Fingerprint> peer_fingerprint() const override {
    std::lock_guard lk(c_->mu);
    return c_->peer_fp;
  }
  std::string alpn() const override {
    std::lock_guard lk(c_->mu);
    return c_->alpn_chosen;
  }
  ConnectionStats stats() const override {
    std::lock_guard lk(c_->mu);
    ConnectionStats st;
    if (c_->state == ConnImpl::State::gone) return st;
    ngtcp2_conn_stat cs{};
    ngtcp2_conn_get_conn_stat(c_->conn, &cs);
    using std::chrono::microseconds;
    st.smoothed_rtt = microseconds(cs.smoothed_rtt / 1000);
    st.min_rtt = microseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt / 1000);
    st.latest_rtt = microseconds(cs.latest_rtt / 1000);
    st.rtt_variance = microseconds(cs.rttvar / 1000);
    st.congestion_window = cs.cwnd;
    st.bytes_in_flight = cs.bytes_in_flight;
    st.datagrams_dropped = c_->dgrams_dropped;
    st.packets_sent = c_->packets_sent;
    st.packets_received = c_->packets_received;
    st.bytes_sent = c_->bytes_sent;
    st.bytes_received = c_->bytes_received;
    return st;
  }

 private:
  std::shared_ptr<ConnImpl> c_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// UdpSocket

Result<std::shared_ptr<UdpSocket>> UdpSocket::adopt(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::os("getsockname", e));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::os("fcntl", e));
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, ss.ss_family == AF_INET6));
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(const Address& addr) {
  int fd = ::socket(addr.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return fail(Error::os("socket", errno));
  if (::bind(fd, addr.data(), static_cast<socklen_t>(addr.size())) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::os("bind", e));
  }
  return adopt(fd);
}

UdpSocket::~UdpSocket() { ::close(fd_); }

Result<Address> UdpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(Error::os("getsockname", errno));
  return to_address(ss, len);
}

Status UdpSocket::send_to(std::span<const std::uint8_t> data, const Address& to) {
  Address dest = for_socket(to, v6_);
  ssize_t r = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, dest.data(),
                       static_cast<socklen_t>(dest.size()));
  if (r < 0) return fail(Error::os("sendto", errno));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Endpoint

Result<std::shared_ptr<Endpoint>> Endpoint::create(asio::any_io_executor ex, std::shared_ptr<UdpSocket> socket) {
  auto impl = std::make_shared<Impl>(ex);
  impl->socket = std::move(socket);
  impl->out = std::make_unique<SocketOut>(impl->socket->native_handle());
  impl->local_len = sizeof impl->local;
  if (::getsockname(impl->socket->native_handle(), reinterpret_cast<sockaddr*>(&impl->local), &impl->local_len) != 0)
    return fail(Error::os("getsockname", errno));
  impl->v6 = impl->local.ss_family == AF_INET6;
  if (gnutls_rnd(GNUTLS_RND_KEY, impl->token_secret.data(), impl->token_secret.size()) != 0)
    return fail("can't draw the Retry token key");
  int dup = ::fcntl(impl->socket->native_handle(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(Error::os("dup", errno));
  boost::system::error_code ec;
  impl->watch.assign(impl->v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), dup, ec);
  if (ec) {
    ::close(dup);
    return failf("can't watch the UDP socket: {}", ec.message());
  }
  impl->start_receiving();
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Endpoint::~Endpoint() {
  std::lock_guard lk(impl_->mu);
  impl_->close_all(0, {});
}

asio::awaitable<QResult<std::shared_ptr<Connection>>> Endpoint::connect(const Address& to, ClientConfig config) {
  auto ep = impl_;
  std::shared_ptr<ConnImpl> c;
  {
    std::lock_guard lk(ep->mu);
    if (ep->closed) co_return std::unexpected(err(ErrorKind::closed, "the endpoint is closed"));
    c = std::make_shared<ConnImpl>(ep, false);
    c->ts = config.transport;
    c->verify = std::move(config.verify);
    c->alpn_offer = config.alpn;
    Address dest = for_socket(to, ep->v6);
    std::memcpy(&c->remote, dest.data(), dest.size());
    c->remote_len = static_cast<socklen_t>(dest.size());
    if (auto st = c->init_tls(&config, nullptr); !st)
      co_return std::unexpected(err(ErrorKind::handshake, st.error().to_string()));
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    c->fill_settings(settings, params);
    ngtcp2_cid scid, dcid;
    scid.datalen = dcid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    random_bytes(dcid.data, kCidLen);
    ngtcp2_path p = c->path();
    auto cbs = ConnImpl::callbacks(false);
    int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cbs, &settings, &params, nullptr,
                                    c.get());
    if (rv != 0) co_return std::unexpected(err(ErrorKind::handshake, ngtcp2_strerror(rv)));
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    if (c->ts.keep_alive.count() > 0)
      ngtcp2_conn_set_keep_alive_timeout(c->conn, std::chrono::duration_cast<std::chrono::nanoseconds>(c->ts.keep_alive).count());
    auto key = cid_key(scid);
    ep->by_cid[key] = c;
    c->cids.push_back(key);
    ep->conns.insert(c);
    c->flush();
  }
  // Nobody will take the connection when the wait is cancelled: abandon the handshake then,
  // rather than let it run on.
  struct AbandonUnlessTaken {
    std::shared_ptr<ConnImpl> c;
    bool taken = false;
    ~AbandonUnlessTaken() {
      if (taken) return;
      std::lock_guard lk(c->mu);
      c->close_app(0, {});
    }
  } guard{c};
  auto r = co_await rt::wait_for<QResult<std::shared_ptr<Connection>>>(
      ep->mu, c->handshake_waiters, [&]() -> std::optional<QResult<std::shared_ptr<Connection>>> {
        if (c->is_closed()) return std::unexpected(*c->reason);
        if (c->state == ConnImpl::State::open) return std::shared_ptr<Connection>(std::make_shared<QuicConnection>(c));
        return std::nullopt;
      });
  guard.taken = true;
  co_return r;
}

Status Endpoint::listen(ServerConfig config) {
  auto cred = make_cred(&config.identity);
  if (!cred) return fail(cred.error());
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return fail("the endpoint is closed");
  impl_->limits = config.limits;
  impl_->server = std::make_shared<ServerState>(ServerState{std::move(config), *cred});
  return {};
}

void Endpoint::stop_listening() {
  std::lock_guard lk(impl_->mu);
  impl_->server.reset();
}

asio::awaitable<QResult<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto ep = impl_;
  co_return co_await rt::wait_for<QResult<std::shared_ptr<Connection>>>(
      ep->mu, ep->accept_waiters,
      [&]() -> std::optional<QResult<std::shared_ptr<Connection>>> {
        while (!ep->accepted.empty()) {
          auto c = ep->accepted.front();
          ep->accepted.pop_front();
          if (!c->is_closed() || !c->dgram_in.empty() || !c->incoming_uni.empty())
            return std::shared_ptr<Connection>(std::make_shared<QuicConnection>(c));
        }
        if (ep->closed) return std::unexpected(err(ErrorKind::closed, "the endpoint is closed"));
        return std::nullopt;
      });
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lk(impl_->mu);
  impl_->close_all(code, reason);
}

Endpoint::Stats Endpoint::stats() const {
  std::lock_guard lk(impl_->mu);
  return Stats{impl_->handshaking, impl_->server_conns, impl_->accepted.size(), impl_->retries_sent, impl_->refused};
}

const std::shared_ptr<UdpSocket>& Endpoint::socket() const { return impl_->socket; }

Result<Address> Endpoint::local_address() const { return impl_->socket->local_address(); }

void Endpoint::inject_packet(std::span<const std::uint8_t> data, const Address& from) {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return;
  Address f = for_socket(from, impl_->v6);
  sockaddr_storage ss{};
  std::memcpy(&ss, f.data(), f.size());
  impl_->handle_packet(data.data(), data.size(), ss, static_cast<socklen_t>(f.size()));
  impl_->flush_touched();
}

}  // namespace tessary::link::quic
