#pragma once
// One stream's state inside a QUIC connection: the bytes written and not yet acknowledged, the
// bytes received and not yet read, and the flags both directions go through. Pure bookkeeping,
// guarded by the endpoint's lock; the connection feeds it from the QUIC library's callbacks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "base/rt/wait.h"
#include "link/quic/quic.h"

namespace tessary::link::quic {

struct StreamState {
  std::int64_t id;
  bool local;       // opened by this side
  bool has_send;    // this side may send on it
  bool has_recv;    // this side may receive on it
  std::int32_t priority = 0;
  std::uint64_t served = 0;  // round-robin order among equal priorities

  // Sending: data stays until the peer acknowledged it, in pieces of buffers that are either the
  // stream's own copy or shared with the writer (who changes them no more).
  struct Chunk {
    std::shared_ptr<const Bytes> owner;
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    const std::uint8_t* data() const { return p; }
    std::size_t size() const { return n; }
  };
  std::deque<Chunk> chunks;
  std::size_t acked_front = 0;  // acknowledged bytes of chunks.front()
  std::size_t send_chunk = 0;   // next unsent byte: chunks[send_chunk][send_pos]
  std::size_t send_pos = 0;
  std::uint64_t written = 0;    // bytes the application wrote
  std::uint64_t sent = 0;       // bytes handed to ngtcp2
  std::uint64_t buffered = 0;   // written and not yet acknowledged
  bool fin_queued = false;
  bool fin_sent = false;
  bool reset_sent = false;
  bool send_closed = false;     // ngtcp2 closed the stream (everything acknowledged, or reset)
  std::optional<std::uint64_t> stopped_by_peer;
  bool peer_shut = false;      // ngtcp2 refuses more data: the peer sent STOP_SENDING (code comes on close)
  bool released = false;       // send buffers dropped
  bool send_handle = false;
  rt::WaitList send_waiters;

  // Receiving.
  Bytes rbuf;
  std::size_t rpos = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_by_peer;
  bool stop_sent = false;
  bool recv_handle = false;
  bool credit_returned = false;  // incoming unidirectional stream whose stream credit we gave back
  rt::WaitList recv_waiters;

  // Takes a copy of `data` for sending, in chunks of at most 64 KiB (acknowledged chunks leave
  // the front, and their memory with them).
  void queue(std::span<const std::uint8_t> data) {
    for (std::size_t off = 0; off < data.size(); off += kChunk) {
      std::size_t take = std::min(kChunk, data.size() - off);
      auto copy = std::make_shared<const Bytes>(data.begin() + off, data.begin() + off + take);
      chunks.push_back(Chunk{copy, copy->data(), copy->size()});
    }
    written += data.size();
    buffered += data.size();
  }
  // Takes `data`, a piece of `owner`, for sending without a copy: `owner` stays held until the
  // last of it is acknowledged.
  void queue_shared(const std::shared_ptr<const Bytes>& owner, std::span<const std::uint8_t> data) {
    for (std::size_t off = 0; off < data.size(); off += kChunk)
      chunks.push_back(Chunk{owner, data.data() + off, std::min(kChunk, data.size() - off)});
    written += data.size();
    buffered += data.size();
  }
  static constexpr std::size_t kChunk = 64 * 1024;

  std::uint64_t unsent() const { return written - sent; }
  bool send_pending() const {
    return has_send && !reset_sent && !stopped_by_peer && !peer_shut && !released &&
           (unsent() > 0 || (fin_queued && !fin_sent));
  }
  std::size_t unread() const { return rbuf.size() - rpos; }
  // The receive buffer emptied: a large one is given back rather than kept for later bytes, so a
  // lane that once took a burst doesn't hold its memory while idle or stalled elsewhere.
  static constexpr std::size_t kKeptReceiveCapacity = 256 * 1024;
  void recv_emptied() {
    rpos = 0;
    if (rbuf.capacity() > kKeptReceiveCapacity)
      Bytes().swap(rbuf);
    else
      rbuf.clear();
  }
  // What sending takes: each chunk's bytes and its bookkeeping.
  std::uint64_t send_footprint() const { return buffered + chunks.size() * (sizeof(Chunk) + 64); }

  void advance(std::size_t n) {
    sent += n;
    while (n > 0) {
      std::size_t left = chunks[send_chunk].size() - send_pos;
      std::size_t take = std::min(left, n);
      send_pos += take;
      n -= take;
      if (send_pos == chunks[send_chunk].size()) {
        ++send_chunk;
        send_pos = 0;
      }
    }
  }
  std::size_t ack(std::size_t n) {
    if (released) return 0;
    n = std::min<std::size_t>(n, buffered);
    std::size_t freed = n;
    buffered -= n;
    acked_front += n;
    while (!chunks.empty() && acked_front >= chunks.front().size()) {
      acked_front -= chunks.front().size();
      chunks.pop_front();
      if (send_chunk > 0) --send_chunk;
    }
    return freed;
  }
  // Drops what is buffered for sending; returns the bytes dropped.
  std::uint64_t release_send() {
    std::uint64_t n = released ? 0 : buffered;
    released = true;
    buffered = 0;
    chunks.clear();
    send_chunk = send_pos = 0;
    sent = written;
    return n;
  }
  int fill_iov(ngtcp2_vec* v, int max) const {
    int n = 0;
    std::size_t ci = send_chunk, pos = send_pos;
    while (n < max && ci < chunks.size()) {
      v[n].base = const_cast<std::uint8_t*>(chunks[ci].data() + pos);
      v[n].len = chunks[ci].size() - pos;
      ++n;
      ++ci;
      pos = 0;
    }
    return n;
  }
};

// The stream to serve next among `sending`: the highest priority with something to send, and among
// equal priorities the one served longest ago. Streams with nothing left to send leave the list.
// Stream data needs flow credit (`conn_credit`, and `stream_credit(id)` for the stream); a FIN
// alone needs none. Null when no stream can send now.
template <class StreamCredit>
std::shared_ptr<StreamState> next_to_send(std::vector<std::shared_ptr<StreamState>>& sending, bool conn_credit,
                                          StreamCredit&& stream_credit) {
  std::erase_if(sending, [](const auto& s) { return !s->send_pending(); });
  std::shared_ptr<StreamState> best;
  for (auto& s : sending) {
    bool fin_only = s->unsent() == 0;
    if (!fin_only && (!conn_credit || !stream_credit(s->id))) continue;
    if (!best || s->priority > best->priority || (s->priority == best->priority && s->served < best->served)) best = s;
  }
  return best;
}

}  // namespace tessary::link::quic
