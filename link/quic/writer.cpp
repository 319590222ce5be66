// The packet writer: what a connection sends and in which order (queued datagrams first, then
// stream data by priority, round robin within a priority), written in GSO batches of equal-sized
// packets, and held back while the socket is full.

#include <cstring>

#include "link/quic/connection.h"

namespace tessary::link::quic {

namespace {

constexpr std::size_t kMaxGsoPackets = 40;
constexpr std::size_t kMaxPacketsPerFlush = 256;

}  // namespace

void ConnImpl::flush() {
  if (ending()) return;
  if (check_pending) {
    // Nothing leaves before the peer's certificate is judged; the handshake timer still runs.
    arm_timer();
    return;
  }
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
  // Each packet written sets the pacer's next send time, and a small packet's interval is
  // shorter than the write itself: the expiry has passed by now, and only handling it clears
  // it. Handled here, with anything it has to send, instead of by a timer that would fire at
  // once: that timer was a turn of the runtime (two threads woken) for every packet of an idle
  // session. A second pass leaves any further expiry to the timer.
  if ((state == State::open || state == State::handshake) && pending_tx.empty() &&
      ngtcp2_conn_get_expiry(conn) <= now_ts() && handle_expiry())
    write_packets();
  if (state == State::open || state == State::handshake) arm_timer();
}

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
      ngtcp2_vec v{const_cast<std::uint8_t*>(dgram_out.front().data()), dgram_out.front().size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, dest, max_pkt, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                           0, &v, 1, ts);
      if (accepted) {
        dgram_out.pop();
        dgram_misses = 0;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (dgram_out.empty() || !accepted) wrote_dgram_attempt = false;
        else continue;
      } else if (nwrite < 0) {
        fail_liberr(static_cast<int>(nwrite));
        return;
      } else if (!accepted && ++dgram_misses > 2) {
        // It no longer fits a packet (the path shrank): drop it rather than stall the queue.
        dgram_out.pop();
        ++dgrams_dropped;
        dgram_misses = 0;
      }
    }

    if (!wrote_dgram_attempt || nwrite == NGTCP2_ERR_WRITE_MORE) {
      // Stream data, or a packet without any (acknowledgements, control frames).
      std::shared_ptr<StreamState> best;
      if (state == State::open)
        best = next_to_send(sending, ngtcp2_conn_get_max_data_left(conn) > 0,
                            [&](std::int64_t id) { return ngtcp2_conn_get_max_stream_data_left(conn, id) > 0; });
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
          fail_liberr(static_cast<int>(nwrite));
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
}

}  // namespace tessary::link::quic
