// A connection's life: the ngtcp2 callbacks, its settings, packets in, timers, closing and the
// bookkeeping of its streams.

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/log.h"
#include "link/quic/connection.h"
#include "link/quic/library_log.h"

namespace tessary::link::quic {

namespace {

// Drives one ngtcp2 connection from handshake to removal. Packets enter through read_packet and
// expiries through handle_expiry; ngtcp2 answers by calling the cb_ functions, which update
// streams, queues and credit and wake the waiters. after_handshake opens the connection and, on a
// server, queues it for acceptance. An ending goes either through fail, which lingers in the
// closing period, or straight through set_closed and retire, which removes the connection from the
// endpoint's tables. The asynchronous timer handlers take `mu` before they touch this state.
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
    // With rpos at the end, every buffered byte has been read. recv_emptied has to run before the
    // insert, while that still holds.
    if (s.rpos > 0 && s.rpos == s.rbuf.size()) s.recv_emptied();
    s.rbuf.insert(s.rbuf.end(), data, data + len);
    c->ep->note_received(len);
  }
  // The FIN is recorded after its bytes are appended and before the waiters wake, so a woken
  // reader finds both.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  // After our stop and the peer's FIN nothing more can arrive, so the stream's slot can go back to
  // the peer.
  if (s.fin_received && s.stop_sent) c->release_remote_uni(s);
  s.recv_waiters.wake_all();
  return 0;
}

// What ack() returns comes off conn_buffered, which keeps the connection's total in step with its
// streams. Acknowledgements for a stream already forgotten are ignored.
int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user, void*) {
  auto* c = ConnImpl::of(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  c->conn_buffered -= it->second->ack(len);
  it->second->send_waiters.wake_all();
  return 0;
}

// The stream is registered before its id is queued, because the queue holds only the id. While the
// id waits there, maybe_forget keeps the stream.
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
  c->reset_bytes.erase(id);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto s = it->second;
  // ngtcp2 0.12 has no callback for a received STOP_SENDING: it resets the stream itself, and
  // the close that follows carries the peer's code.
  if (s->has_send && !s->reset_sent && !s->stopped_by_peer && !(s->fin_sent && s->buffered == 0))
    s->stopped_by_peer = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  // Bytes still held for sending will not be acknowledged after the close, so they leave the
  // connection's total here.
  c->conn_buffered -= s->release_send();
  // send_closed and credit_returned are both conditions in maybe_forget, so they are set before it
  // is called.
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
  // The credit is returned on the first reset only; a repeat would extend the connection window
  // twice for the same bytes.
  if (!s.reset_by_peer) {
    s.reset_by_peer = code;
    // The unread bytes were received but will never be consumed, so their connection credit is
    // returned here. They are counted before the buffer is emptied.
    ngtcp2_conn_extend_max_offset(c->conn, s.unread());
    Bytes().swap(s.rbuf);  // reset: nobody reads these bytes any more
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

// ngtcp2 owns `data` only for the length of the call, so the datagram is copied. push drops older
// datagrams when the total exceeds datagram_recv_buffer, and the number dropped is not used here.
int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
  auto* c = ConnImpl::of(user);
  c->dgram_in.push(Bytes(data, data + len), c->ts.datagram_recv_buffer);
  c->dgram_waiters.wake_all();
  return 0;
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// Makes a random connection ID and reset token, then maps the ID to this connection in the
// endpoint's table. The key is also kept in `cids`, from which retire learns which entries to
// remove.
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

// Without a negotiated protocol alpn_chosen stays as it was. after_handshake later compares it
// with what the client offered.
int cb_handshake_completed(ngtcp2_conn*, void* user) {
  auto* c = ConnImpl::of(user);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
    c->alpn_chosen.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  return 0;
}

}  // namespace

// Client and server differ only in how the first packets are handled; a Retry is something only a
// client receives. The struct starts zeroed, so callbacks not assigned here are null.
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

// Fills `s` with how this side behaves and `p` with the limits it announces to the peer. Durations
// are converted to nanoseconds, the unit ngtcp2 counts in.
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
  // The send size is kept between 1200, the smallest datagram QUIC requires a path to carry, and
  // kRecvBuf - 48 = 2000. A setting of 1100 becomes 1200, and 9000 becomes 2000.
  s.max_tx_udp_payload_size = std::max<std::size_t>(1200, std::min<std::size_t>(ts.max_udp_payload, kRecvBuf - 48));
  s.no_pmtud = ts.mtu_discovery ? 0 : 1;
  s.max_window = ts.connection_window;
  s.max_stream_window = ts.stream_window;
  // A bidi_stream_window of zero means bidirectional streams use the general stream window.
  const std::uint64_t bidi_window = ts.bidi_stream_window ? ts.bidi_stream_window : ts.stream_window;
  // Tuning would let a bidirectional stream's window grow to the unidirectional ones'.
  if (bidi_window != ts.stream_window) s.max_stream_window = 0;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = bidi_window;
  p.initial_max_stream_data_bidi_remote = bidi_window;
  p.initial_max_stream_data_uni = ts.stream_window;
  p.initial_max_data = ts.connection_window;
  p.initial_max_streams_bidi = ts.max_streams_bidi;
  p.initial_max_streams_uni = ts.max_streams_uni;
  p.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(ts.idle_timeout).count();
  p.max_udp_payload_size = kRecvBuf - 48;
  // A receive buffer of 0 announces 0, which tells the peer that datagrams are not accepted.
  p.max_datagram_frame_size = std::min<std::size_t>(ts.datagram_recv_buffer, 65535);
}

void ConnImpl::attach() {
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  if (ts.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn, std::chrono::duration_cast<std::chrono::nanoseconds>(ts.keep_alive).count());
}

// after_handshake, set_closed and retire all call this, and it does nothing unless the connection
// holds a handshake seat.
void ConnImpl::handshake_done() {
  if (!seat.handshake) return;
  ep->door.handshake_over(this);
  ep->handshake_ended();
}

// Bidirectional streams have both halves; a unidirectional one only sends if local and only
// receives if the peer's. That last kind alone starts with credit_returned false, which leaves its
// credit to release_remote_uni.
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
  // Set before maybe_forget, which requires it. It also makes a second call return early, so the
  // stream limit rises by one per stream.
  s.credit_returned = true;
  ngtcp2_conn_extend_max_streams_uni(conn, 1);
  auto it = streams.find(s.id);
  if (it != streams.end()) maybe_forget(it->second);
}

// A stream can go only when no handle refers to it, both halves are finished, its id awaits no
// accept and its credit is settled. Callers try this after each change that might meet the last
// condition.
void ConnImpl::maybe_forget(const std::shared_ptr<StreamState>& s) {
  if (s->send_handle || s->recv_handle) return;
  bool recv_done = !s->has_recv || s->fin_received || s->reset_by_peer || s->stop_sent;
  bool send_done = !s->has_send || s->send_closed || s->reset_sent;
  // An id still queued for accept must find its stream when it is taken out.
  bool queued = std::find(incoming_uni.begin(), incoming_uni.end(), s->id) != incoming_uni.end() ||
                std::find(incoming_bi.begin(), incoming_bi.end(), s->id) != incoming_bi.end();
  // For a local stream with a sending half, reset_sent satisfies send_done but not this last
  // clause: it waits for send_closed, which cb_stream_close sets.
  if (recv_done && send_done && !queued && s->credit_returned && (s->send_closed || !s->has_send || !s->local)) {
    streams.erase(s->id);
    std::erase(sending, s);
  }
}

// Gives the largest datagram payload that fits both the current packet size and the peer's frame
// limit. It is empty while the connection is not open or when the peer accepts no datagrams.
std::optional<std::size_t> ConnImpl::datagram_limit() const {
  if (state != State::open) return std::nullopt;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (!rp || rp->max_datagram_frame_size == 0) return std::nullopt;
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn, &st);
  // The peer's limit covers the whole frame, so one type byte and two length bytes come off. The
  // test keeps the unsigned subtraction from wrapping for limits under 3.
  std::size_t by_peer = rp->max_datagram_frame_size > 3 ? rp->max_datagram_frame_size - 3 : 0;
  return std::min(datagram_room(std::max<std::size_t>(st.max_tx_udp_payload_size, 1200)), by_peer);
}

// With a 1200-byte payload and a 16-byte CID the overhead is 1 + 16 + 4 + 16 + 1 + 2 = 40, which
// leaves 1160. A payload no larger than the overhead gives 0.
std::size_t ConnImpl::datagram_room(std::size_t payload) const {
  // Short header (1 + CID + 4-byte packet number), AEAD tag, frame type and length.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16 + 1 + 2;
  return payload > overhead ? payload - overhead : 0;
}

// The first reason is kept and later ones are dropped, but the waiters are woken on every call. It
// does not change `state`; the callers do that.
void ConnImpl::set_closed(QuicError e) {
  if (!reason) {
    reason = std::move(e);
    // A closed connection only answers late packets with its close: it holds no slot.
    handshake_done();
    ep->door.closed(this);
  }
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
  // Only the first failure counts; once the connection is ending, later ones neither send nor
  // restart the timer.
  if (ending()) return;
  TLOG_DEBUG("tessary_link::quic", "connection closing: {}", e.to_string());
  if (cc) {
    std::uint8_t buf[kRecvBuf];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, cc, now_ts());
    if (n > 0) {
      // Kept so that read_packet can repeat the same close for late packets. If nothing was
      // written it stays empty, and read_packet answers with nothing.
      close_packet.assign(buf, buf + n);
      ep->send_packets(reinterpret_cast<sockaddr*>(&remote), remote_len, buf, n, 0);
    }
  }
  state = State::closing;
  set_closed(std::move(e));
  // Stay reachable for three probe time-outs so that late packets get the close again.
  ngtcp2_duration pto = ngtcp2_conn_get_pto(conn);
  // The handler's copy keeps the connection alive until the wait completes or is cancelled.
  auto self = shared_from_this();
  timer.expires_after(std::chrono::nanoseconds(3 * pto));
  // The timer now belongs to the closing period. With `armed` at 0 arm_timer cannot move it, and
  // an expiry handler that was already queued sees a different value and returns.
  armed = 0;
  timer.async_wait([self](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lk(self->mu);
    self->retire();
  });
  if (seat.closing) ep->bound_closing();
}

// Removes the connection from the endpoint for good. A second call returns at once, so the closing
// timer and other paths may both reach it.
void ConnImpl::retire() {
  if (state == State::gone) return;
  if (!reason) set_closed(err(ErrorKind::closed));
  state = State::gone;
  handshake_done();
  reset_bytes.clear();  // nothing reads a stream's frames after the close
  ep->door.retired(this);
  for (auto& k : cids) {
    auto it = ep->by_cid.find(k);
    // An entry is erased only if it still points to this connection; another one may hold the same
    // key.
    if (it != ep->by_cid.end() && it->second.get() == this) ep->by_cid.erase(it);
  }
  cids.clear();
  timer.cancel();
  pending_tx.clear();
  pending_batches.clear();
  ep->blocked.erase(shared_from_this());
  ep->touched.erase(shared_from_this());
  touched = false;
  // Done last, since the erasures above still call shared_from_this, which needs a living owner.
  ep->conns.erase(shared_from_this());
}

// Runs after every packet that is read without error, but acts once, because it leaves
// State::handshake. A pending check holds it back even when the TLS handshake is complete.
void ConnImpl::after_handshake() {
  if (state != State::handshake || check_pending || !ngtcp2_conn_get_handshake_completed(conn)) return;
  // A client that offered protocols insists on one of them. If the server chose none, alpn_chosen
  // is not in the offer either, and the connection fails with alert 120.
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
  if (server && !judged) {
    // With a limit of 2 and two connections waiting, a third is refused although its handshake
    // succeeded.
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
  // In the closing period packets are not parsed; each one is answered with the stored close.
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
    // start_check comes first because after_handshake respects check_pending.
    start_check();
    after_handshake();
    // A run of packets from one peer mostly goes to one connection: look it up in the set once.
    if (!touched) {
      touched = true;
      ep->touched.insert(shared_from_this());
    }
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error got;
      ngtcp2_conn_get_connection_close_error(conn, &got);
      auto e = classify_close(got, true);
      // The peer has closed, and QUIC forbids sending while draining, so no close error is passed
      // and fail writes nothing.
      fail(std::move(e), nullptr);
      if (state == State::closing) state = State::draining;  // not retired at once by the closing bound
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      // Here and for version negotiation there is no closing period: the reason is recorded, then
      // the connection is removed without sending a close.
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
      // The local alert goes through the same mapping as a received one, so alert 42 becomes
      // `certificate` on either side, here with `remote` false.
      fail(classify_close(cc, false), &cc);
      return;
    }
    default:
      fail_liberr(rv);
      return;
  }
}

void ConnImpl::on_timer() {
  if (handle_expiry()) flush();
}

// Returns true only if the connection is still usable, so that on_timer flushes nothing after an
// ending.
bool ConnImpl::handle_expiry() {
  if (ending()) return false;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  // An idle close is silent in QUIC, so the connection retires without a packet.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    set_closed(err(ErrorKind::idle_timeout));
    retire();
    return false;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // A handshake that takes too long shares the idle_timeout kind; only the text tells the two
    // apart.
    set_closed(err(ErrorKind::idle_timeout, "handshake timed out"));
    retire();
    return false;
  }
  if (rv != 0) {
    fail_liberr(rv);
    return false;
  }
  return true;
}

void ConnImpl::arm_timer() {
  if (ending()) return;
  // The expiry moves with nearly every packet sent or received, and moving the timer costs a
  // system call each time. So the timer only ever moves earlier: one that fires before the
  // expiry finds it still ahead and is set again for it.
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  if (exp >= armed) return;
  armed = exp;
  ngtcp2_tstamp now = now_ts();
  // An expiry already past gives a delay of 0, where the unsigned difference would wrap to a huge
  // one.
  auto delay = std::chrono::nanoseconds(exp > now ? exp - now : 0);
  timer.expires_after(delay);
  auto self = shared_from_this();
  timer.async_wait([self, exp](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lk(self->mu);
    // Cancelling a wait cannot recall a handler that is already queued. If `armed` has changed
    // since, that handler is stale and must do nothing.
    if (self->armed != exp) return;
    // UINT64_MAX stands for no timer set, so arm_timer, called just below or later, accepts any
    // real expiry.
    self->armed = UINT64_MAX;
    if (self->ending()) return;
    if (ngtcp2_conn_get_expiry(self->conn) > now_ts()) {
      self->arm_timer();
      return;
    }
    self->on_timer();
  });
}

// Closes with a transport error, whereas close_app sends an application one. `cc` only points at
// `why`, which suffices because fail writes the packet before returning.
void ConnImpl::refuse(std::uint64_t code, std::string_view why) {
  if (ending()) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error(&cc, code, reinterpret_cast<const std::uint8_t*>(why.data()),
                                                    why.size());
  fail(err(ErrorKind::transport, std::string(why), code), &cc);
}

void ConnImpl::close_app(std::uint64_t code, std::string_view why) {
  if (ending()) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(why.data()),
                                                      why.size());
  // The kind is `closed`, as classify_close gives for an application close of our own.
  fail(err(ErrorKind::closed, std::string(why), code), &cc);
}

void ConnImpl::fail_liberr(int rv) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  // ngtcp2 has translated `rv` into a wire code in `cc`, and the error reports that code, so both
  // ends see the same number.
  fail(err(ErrorKind::transport, ngtcp2_strerror(rv), cc.error_code), &cc);
}

}  // namespace tessary::link::quic
