// Stream and connection handles of the real endpoint: each operation takes the endpoint's lock,
// works on the connection's state and flushes what it queued.

#include "link/quic/handles.h"

#include <cstring>

#include <fmt/format.h>

#include "link/quic/connection.h"

namespace tessary::link::quic {

namespace asio = boost::asio;

namespace {

// The sending half of a stream. The handle holds little itself: the queue, the flags and the
// waiters live in the StreamState it shares with the connection, guarded by the connection's
// mutex. A write queues bytes there, marks the stream as sending and flushes, so bytes still
// queued outlive the handle.
class QuicSendStream final : public SendStream {
 public:
  // Sets a shared flag without locking, so it must run with the mutex held, as it does inside the
  // wait_for() steps of QuicConnection that build handles.
  QuicSendStream(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {
    s_->send_handle = true;
  }
  // Dropping the handle ends the stream in good order: what is queued still goes out, followed by
  // a FIN. Nothing is queued when a FIN or reset went before, the peer stopped the stream or the
  // connection is closed. `send_handle` is cleared first so that maybe_forget() sees the stream
  // without this handle.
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
  // The measure put() holds against the stream's limit; it can exceed buffered(), as small writes
  // cost more than their bytes.
  std::uint64_t footprint() const override {
    std::lock_guard lk(c_->mu);
    return s_->send_footprint();
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(s_->id); }

  // May take fewer bytes than given: the result is the count queued, and the caller goes on with
  // the rest.
  asio::awaitable<QResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    return put(data, nullptr);
  }
  // `part` has to lie within `owner`, which is held in place of a copy.
  asio::awaitable<QResult<std::size_t>> write_some_shared(std::shared_ptr<const Bytes> owner,
                                                          std::span<const std::uint8_t> part) override {
    return put(part, std::move(owner));
  }

  // Returns once the FIN is queued, not when it arrives; wait_acked() waits for that. A second
  // call fails with stream_closed, as check() then finds `fin_queued` set.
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
    // ngtcp2 may still point into stream data it was given and not seen acknowledged, so the
    // chunks are moved aside, not freed. This must come before release_send() lets go of the
    // stream's send state.
    if (!s_->chunks.empty()) c_->reset_bytes[s_->id] = std::move(s_->chunks);
    // Takes the stream's bytes off the connection's count, which put() compares with
    // `send_window`; left in, they would take up that room with nothing to send.
    c_->conn_buffered -= s_->release_send();
    std::erase(c_->sending, s_);
    // Waiting writes and wait_acked() look again, find `reset_sent` and end with stream_closed.
    s_->send_waiters.wake_all();
    c_->flush();
  }

  QStatus set_priority(std::int32_t priority) override {
    std::lock_guard lk(c_->mu);
    if (c_->is_closed()) return std::unexpected(c_->closed_error());
    // Tests less than check() does: after finish() the priority may still change, until the FIN is
    // sent.
    if (s_->reset_sent || s_->send_closed || s_->fin_sent) return std::unexpected(err(ErrorKind::stream_closed));
    s_->priority = priority;
    return {};
  }

  asio::awaitable<QStatus> wait_acked() override {
    // The coroutine keeps its own references, so the connection and stream state stay alive while
    // it waits, even if the handle goes.
    auto c = c_;
    auto s = s_;
    co_return co_await rt::wait_for<QStatus>(
        c->mu, s->send_waiters,
        [&]() -> std::optional<QStatus> {
          if (s->stopped_by_peer) return std::unexpected(err(ErrorKind::stream_stopped, {}, *s->stopped_by_peer, true));
          if (s->reset_sent) return std::unexpected(err(ErrorKind::stream_closed, "reset"));
          // Everything up to the FIN sent and acknowledged (the data leaves the buffer on ACK).
          if (s->fin_sent && s->buffered == 0) return QStatus{};
          // Comes after the success test: if the connection closes once everything was
          // acknowledged, the result is still success.
          if (c->is_closed()) return std::unexpected(c->closed_error());
          return std::nullopt;
        });
  }

 private:
  // Queues what fits now of `data`: a copy of it, or with an `owner` a reference into that.
  asio::awaitable<QResult<std::size_t>> put(std::span<const std::uint8_t> data, std::shared_ptr<const Bytes> owner) {
    // Without this an empty write would make `n` 0 below, which means "no room", and wait for
    // something no acknowledgement can bring.
    if (data.empty()) co_return 0;
    auto c = c_;
    auto s = s_;
    co_return co_await rt::wait_for<QResult<std::size_t>>(
        c->mu, s->send_waiters,
        [&]() -> std::optional<QResult<std::size_t>> {
          // The peer stopped a unidirectional stream: its code arrives with the close shortly.
          if (s->peer_shut && !s->stopped_by_peer && !c->is_closed() && !ngtcp2_is_bidi_stream(s->id))
            return std::nullopt;
          // Checked on each try, not once at the start: the stream may be finished, reset or
          // stopped while the write waits for room.
          if (auto e = check()) return std::unexpected(*e);
          // The buffer bounds the memory: many small writes take more than their bytes.
          const std::uint64_t limit = ngtcp2_is_bidi_stream(s->id) && c->ts.bidi_send_buffer ? c->ts.bidi_send_buffer
                                                                                               : c->ts.stream_send_buffer;
          const std::uint64_t held = s->send_footprint();
          // The footprint can pass the limit, and the unsigned subtraction would then wrap to a
          // huge room, hence the comparison. With a limit of 65,536, 60,000 held, 4,000 left for
          // the connection and 10,000 bytes offered, `n` is the least of 5,536, 4,000 and 10,000:
          // 4,000.
          std::uint64_t room_stream = limit > held ? limit - held : 0;
          std::uint64_t room_conn = c->ts.send_window > c->conn_buffered ? c->ts.send_window - c->conn_buffered : 0;
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({room_stream, room_conn, data.size()}));
          if (n == 0) {
            // Wake when acknowledgements free room on any stream of the connection.
            return std::nullopt;
          }
          if (owner)
            s->queue_shared(owner, data.first(n));
          else
            s->queue(data.first(n));
          // Counts plain bytes, unlike the stream's limit, which goes by footprint.
          c->conn_buffered += n;
          c->mark_sending(s);
          c->flush();
          return n;
        });
  }

  // Why writing can't go on, if it can't (mutex held).
  std::optional<QuicError> check() const {
    // The peer's stop comes before the connection's close, so its code is still reported after the
    // connection has ended.
    if (s_->stopped_by_peer) return err(ErrorKind::stream_stopped, {}, *s_->stopped_by_peer, true);
    if (c_->is_closed()) return c_->closed_error();
    // The peer shut the stream but no code is known, so 0 stands in. put() waits for the code on
    // an open connection's unidirectional stream; finish() and bidirectional writes can get here.
    if (s_->peer_shut) return err(ErrorKind::stream_stopped, {}, 0, true);
    if (s_->reset_sent || s_->fin_queued || s_->send_closed) return err(ErrorKind::stream_closed);
    return std::nullopt;
  }

  std::shared_ptr<ConnImpl> c_;
  std::shared_ptr<StreamState> s_;
};

// The receiving half. Bytes wait in `rbuf`, those before `rpos` already read. The peer gets flow
// control credit back as the program reads, not as data arrives, so a slow reader holds the sender
// back.
class QuicRecvStream final : public RecvStream {
 public:
  QuicRecvStream(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {
    s_->recv_handle = true;
  }
  ~QuicRecvStream() override {
    std::lock_guard lk(c_->mu);
    s_->recv_handle = false;
    // Unless the stream was read to its end or reset by the peer, dropping the handle tells the
    // peer to stop, with code 0.
    if (!c_->is_closed() && !(s_->fin_received && s_->unread() == 0) && !s_->reset_by_peer) stop_locked(0);
    // Covers a stream that ended without a read reporting the end, the other place where the
    // credit is returned. `credit_returned` guards against returning it twice.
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
  std::uint64_t footprint() const override {
    std::lock_guard lk(c_->mu);
    // Capacity, not size: the memory held, including bytes already read and not yet cut away.
    return s_->rbuf.capacity();
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(s_->id); }

  asio::awaitable<QResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // This 0 says nothing about the stream; with a non-empty buffer, 0 means its end.
    if (buf.empty()) co_return 0;
    auto c = c_;
    auto s = s_;
    co_return co_await rt::wait_for<QResult<std::size_t>>(
        c->mu, s->recv_waiters,
        [&]() -> std::optional<QResult<std::size_t>> {
          if (s->stop_sent) return std::unexpected(err(ErrorKind::stream_closed, "stopped"));
          // A reset wins over unread bytes: they are no longer delivered.
          if (s->reset_by_peer) return std::unexpected(err(ErrorKind::stream_reset, {}, *s->reset_by_peer, true));
          // Data and the end of the stream are tested before the connection's close, so what
          // arrived earlier can still be read afterwards.
          if (s->unread() > 0) {
            std::size_t n = std::min(buf.size(), s->unread());
            std::memcpy(buf.data(), s->rbuf.data() + s->rpos, n);
            s->rpos += n;
            if (s->rpos == s->rbuf.size()) {
              s->recv_emptied();
            } else if (s->rpos > (1u << 20) && s->rpos * 2 > s->rbuf.size()) {
              // Cutting the read part moves the rest down, so it waits until over 1 MiB and more
              // than half is read. At 1.6 of 3 MiB it moves 1.4 MiB; at 1.2 of 3 it leaves the
              // buffer alone.
              s->rbuf.erase(s->rbuf.begin(), s->rbuf.begin() + static_cast<std::ptrdiff_t>(s->rpos));
              s->rpos = 0;
            }
            if (!c->is_closed()) {
              // Both windows must grow: the stream's and the one shared by the connection's
              // streams. With either left out, the peer would in time run out of credit and stall.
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
  // Runs with the mutex held; a second stop does nothing.
  void stop_locked(std::uint64_t code) {
    if (c_->is_closed() || s_->stop_sent) return;
    s_->stop_sent = true;
    ngtcp2_conn_shutdown_stream_read(c_->conn, s_->id, code);
    // Unread bytes used up connection credit that no read will return. With 5,000 received and
    // 3,000 read, this gives back the other 2,000. It must precede the swap, which empties the
    // buffer that unread() measures.
    ngtcp2_conn_extend_max_offset(c_->conn, s_->unread());
    Bytes().swap(s_->rbuf);  // nobody reads it any more: its memory goes now
    s_->rpos = 0;
    // With the FIN already in, no later read gets as far as returning the credit, so it happens
    // here.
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
  // Dropping the connection handle closes the connection with code 0, even while stream handles
  // remain; those keep the state alive, but their writes then fail.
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
          // The peer's limit on open streams is reached: wait on `open_waiters` and try again, as
          // this isn't an error.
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
          // Streams that arrived before the close are still handed out after it.
          if (!c->incoming_uni.empty()) {
            auto id = c->incoming_uni.front();
            c->incoming_uni.erase(c->incoming_uni.begin());
            // at() throws for an unknown ID, so a stream must stay in `streams` as long as its ID
            // is queued here.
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
            c->incoming_bi.erase(c->incoming_bi.begin());
            auto s = c->streams.at(id);
            // Both halves share one StreamState, whose two handle flags tell which of them is
            // still held.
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
    // The push may drop datagrams to keep within the buffer's bound; they are counted, and the
    // call still succeeds. Success means accepted, not sent.
    c_->dgrams_dropped += c_->dgram_out.push(Bytes(data.begin(), data.end()), c_->ts.datagram_send_buffer);
    c_->flush();
    return {};
  }

  asio::awaitable<QResult<Bytes>> read_datagram() override {
    auto c = c_;
    co_return co_await rt::wait_for<QResult<Bytes>>(
        c->mu, c->dgram_waiters,
        [&]() -> std::optional<QResult<Bytes>> {
          if (!c->dgram_in.empty()) return c->dgram_in.pop();
          if (c->is_closed()) return std::unexpected(c->closed_error());
          return std::nullopt;
        });
  }

  std::optional<std::size_t> max_datagram_size() const override {
    std::lock_guard lk(c_->mu);
    // An empty result means closed or, as in send_datagram(), that datagrams aren't supported.
    if (c_->is_closed()) return std::nullopt;
    return c_->datagram_limit();
  }

  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lk(c_->mu);
    c_->close_app(code, reason);
  }

  asio::awaitable<QuicError> closed() override {
    auto c = c_;
    // Ends at once if the connection already has a close reason.
    co_return co_await rt::wait_for<QuicError>(
        c->mu, c->close_waiters, [&]() -> std::optional<QuicError> { return c->reason; });
  }

  std::optional<QuicError> close_reason() const override {
    std::lock_guard lk(c_->mu);
    return c_->reason;
  }

  Address remote_address() const override {
    std::lock_guard lk(c_->mu);
    return shown_address(c_->remote, c_->remote_len);
  }
  Address local_address() const override {
    std::lock_guard lk(c_->mu);
    return shown_address(c_->ep->local, c_->ep->local_len);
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
    // Once the state is gone ngtcp2 isn't asked, and the result is the default one, without even
    // the packet and byte counters.
    if (c_->state == ConnImpl::State::gone) return st;
    ngtcp2_conn_stat cs{};
    ngtcp2_conn_get_conn_stat(c_->conn, &cs);
    using std::chrono::microseconds;
    // ngtcp2 keeps times in nanoseconds: 25,400,000 becomes 25,400 microseconds.
    st.smoothed_rtt = microseconds(cs.smoothed_rtt / 1000);
    // UINT64_MAX stands for no sample yet and is shown as 0.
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

// The caller must keep the result for as long as the connection is wanted, since letting go of the
// last reference closes it.
std::shared_ptr<Connection> make_connection(std::shared_ptr<ConnImpl> c) {
  return std::make_shared<QuicConnection>(std::move(c));
}

}  // namespace tessary::link::quic
