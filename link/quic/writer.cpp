// The packet writer: what a connection sends and in which order (queued datagrams first, then
// stream data by priority, round robin within a priority), written in GSO batches of equal-sized
// packets, and held back while the socket is full.

#include <cstring>

#include "link/quic/connection.h"
#include "link/quic/gso_batch.h"

namespace tessary::link::quic {

namespace {

constexpr std::size_t kMaxPacketsPerFlush = 256;

}  // namespace

void ConnImpl::flush() {
  if (ending()) return;
  if (check_pending) {
    // Nothing leaves before the peer's certificate is judged; the handshake timer still runs.
    arm_timer();
    return;
  }
  if (!pending_batches.empty()) {
    std::size_t off = 0, sent = 0;
    for (auto [len, seg] : pending_batches) {
      if (!ep->send_packets(reinterpret_cast<sockaddr*>(&pending_to), pending_to_len, pending_tx.data() + off, len,
                            seg))
        break;
      off += len;
      ++sent;
    }
    pending_tx.erase(pending_tx.begin(), pending_tx.begin() + static_cast<std::ptrdiff_t>(off));
    pending_batches.erase(pending_batches.begin(), pending_batches.begin() + static_cast<std::ptrdiff_t>(sent));
    if (!pending_batches.empty()) {
      ep->blocked.insert(shared_from_this());
      ep->wait_writable();
      return;
    }
  }
  write_packets();
  // Each packet written sets the pacer's next send time, and a small packet's interval is
  // shorter than the write itself: the expiry has passed by now, and only handling it clears
  // it. Handled here, with anything it has to send, instead of by a timer that would fire at
  // once: that timer was a turn of the runtime (two threads woken) for every packet of an idle
  // session. A second pass leaves any further expiry to the timer.
  if ((state == State::open || state == State::handshake) && pending_batches.empty() &&
      ngtcp2_conn_get_expiry(conn) <= now_ts() && handle_expiry())
    write_packets();
  if (state == State::open || state == State::handshake) arm_timer();
}

void ConnImpl::hold_packets(const std::uint8_t* data, std::size_t len, std::size_t seg) {
  if (pending_batches.empty()) {
    std::memcpy(&pending_to, &remote, remote_len);
    pending_to_len = remote_len;
    ep->blocked.insert(shared_from_this());
    ep->wait_writable();
  }
  pending_tx.insert(pending_tx.end(), data, data + len);
  pending_batches.emplace_back(len, seg);
}

void ConnImpl::write_packets() {
  const std::size_t max_pkt = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  // ngtcp2 paces by itself (it writes nothing before the next send time), so no quantum here.
  const std::size_t limit = kMaxPacketsPerFlush;
  // Room for a full batch; a longer packet written after a batch finds it one packet short.
  if (ep->tx_buf.size() < max_pkt * kMaxGsoPackets) ep->tx_buf.resize(max_pkt * kMaxGsoPackets);
  Bytes& batch = ep->tx_buf;
  GsoBatch gso;
  std::size_t count = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ts();

  auto send = [&](const std::uint8_t* data, std::size_t len, std::size_t seg) {
    bool ok = ep->send_packets(reinterpret_cast<sockaddr*>(&remote), remote_len, data, len, seg);
    if (!ok) hold_packets(data, len, seg);
    return ok;
  };

  while (count < limit) {
    std::uint8_t* dest = batch.data() + gso.bytes();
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
      } else if (!accepted &&
                 datagram_room(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn)) < dgram_out.front().size() &&
                 ++dgram_misses > 2) {
        // It no longer fits a packet (the path shrank): drop it rather than stall the queue. One
        // that fits waits: a turn without it was the pacer's or the congestion window's (they
        // still let acknowledgements out), or its packet was full.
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
    if (!gso.take(batch.data(), n, send)) {
      // The socket is full: a packet that was to start the next batch waits behind the one held.
      if (!gso.empty()) hold_packets(batch.data(), gso.bytes(), gso.segment());
      gso.clear();
      break;
    }
  }
  gso.flush(batch.data(), send);
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

}  // namespace tessary::link::quic
