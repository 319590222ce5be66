#pragma once
// One QUIC connection inside the endpoint: its ngtcp2 and TLS state, its streams, datagram queues
// and timer. Every member is guarded by the endpoint's mutex (`mu`). Internal to link/quic.

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/rt/wait.h"
#include "link/quic/common.h"
#include "link/quic/datagram_queue.h"
#include "link/quic/endpoint_impl.h"
#include "link/quic/stream_state.h"
#include "link/quic/tls.h"

namespace tessary::link::quic {

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  std::shared_ptr<Endpoint::Impl> ep;
  rt::WakeMutex& mu;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<TlsCredentials> cred;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  TransportSettings ts;
  CertificateCheck verify;  // set before the handshake starts, never changed after
  std::vector<std::string> alpn_offer;
  std::string alpn_chosen;
  Bytes peer_cert;  // written once, before the check is started
  std::optional<Fingerprint> peer_fp;
  // The check of the peer's certificate runs outside the lock; until it answers, the handshake
  // doesn't finish and nothing is sent.
  bool check_pending = false;
  bool check_started = false;
  Door::Seat seat;                 // server connections: what it holds of the endpoint's door
  bool judged = false;             // from a held attempt: its accept() awaits it, not Endpoint::accept()
  std::vector<std::string> cids;   // keys in ep->by_cid

  enum class State { handshake, open, closing, draining, gone } state = State::handshake;
  std::optional<QuicError> reason;
  rt::WaitList handshake_waiters;
  rt::WaitList close_waiters;
  Bytes close_packet;

  boost::asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::vector<std::shared_ptr<StreamState>> sending;  // streams that may have data to send
  // The bytes of streams reset by this side, by stream: ngtcp2 may still read frames it sent
  // before the reset until it closes the stream, so they are kept until then, though they no
  // longer count as buffered.
  std::unordered_map<std::int64_t, std::deque<StreamState::Chunk>> reset_bytes;
  std::uint64_t serve_counter = 0;
  std::uint64_t conn_buffered = 0;
  // Streams the peer opened, not yet accepted: few at a time, and a vector costs nothing until used.
  std::vector<std::int64_t> incoming_uni, incoming_bi;
  rt::WaitList accept_uni_waiters, accept_bi_waiters, open_waiters;

  DatagramQueue dgram_in;
  rt::WaitList dgram_waiters;
  DatagramQueue dgram_out;
  int dgram_misses = 0;
  std::uint64_t dgrams_dropped = 0;
  std::uint64_t packets_sent = 0, packets_received = 0, bytes_sent = 0, bytes_received = 0;

  bool touched = false;  // in ep->touched, to be flushed after the receive batch

  // Packets that the socket had no room for: batches of (length, segment size), in order.
  Bytes pending_tx;
  std::vector<std::pair<std::size_t, std::size_t>> pending_batches;
  sockaddr_storage pending_to{};
  socklen_t pending_to_len = 0;

  ConnImpl(std::shared_ptr<Endpoint::Impl> e, bool is_server)
      : ep(std::move(e)), mu(ep->mu), server(is_server), timer(ep->ex) {}
  ~ConnImpl() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;

  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&ep->local), ep->local_len},
                       {reinterpret_cast<sockaddr*>(&remote), remote_len},
                       nullptr};
  }

  bool is_closed() const { return reason.has_value(); }
  QuicError closed_error() const { return reason ? *reason : err(ErrorKind::closed); }
  bool ending() const { return state == State::closing || state == State::draining || state == State::gone; }

  // --- set-up (tls.cpp, connection.cpp) ---
  Status init_tls(const ClientConfig* client, const ServerState* srv);
  // ngtcp2 settings and transport parameters from `ts`.
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p);
  static ngtcp2_callbacks callbacks(bool server);
  // After ngtcp2_conn_{client,server}_new: the TLS handle and the keep-alive.
  void attach();

  // --- certificate check (tls.cpp) ---
  void start_check();
  void checked(bool ok);

  // --- events (connection.cpp) ---
  void read_packet(const std::uint8_t* data, std::size_t len);
  void on_timer();
  // The library's expired timers; false when that ended the connection.
  bool handle_expiry();
  void arm_timer();
  void fail(QuicError e, const ngtcp2_connection_close_error* cc);
  // Closes with ngtcp2's error `rv` as a transport error.
  void fail_liberr(int rv);
  void set_closed(QuicError e);
  void retire();
  void after_handshake();
  void handshake_done();

  // --- sending (writer.cpp) ---
  void flush();
  void write_packets();
  // Keeps a batch the socket had no room for, to go out before anything else once it has.
  void hold_packets(const std::uint8_t* data, std::size_t len, std::size_t seg);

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
  // The largest datagram that a packet of `payload` bytes carries alone.
  std::size_t datagram_room(std::size_t payload) const;

  static ConnImpl* of(void* user) { return static_cast<ConnImpl*>(user); }
};

}  // namespace tessary::link::quic
