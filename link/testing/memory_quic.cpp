// The in-memory connection pair: one mutex for both ends, streams as byte queues with a window.

#include "link/testing/memory_quic.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/rt/wait.h"

namespace tessary::link::quic {

namespace asio = boost::asio;
using rt::WaitList;

namespace {

QuicError err(ErrorKind k, std::string reason = {}, std::uint64_t code = 0, bool remote = false) {
  return QuicError{k, code, std::move(reason), remote};
}

struct MemStream {
  std::uint64_t id = 0;
  int opener = 0;  // side that opened it
  bool bidi = false;
  // Bytes travelling from `from` to the other side: one queue per direction.
  struct Dir {
    std::deque<std::uint8_t> data;
    bool fin = false;
    bool eof_seen = false;  // the reader saw the end
    std::optional<std::uint64_t> reset;    // by the writer
    std::optional<std::uint64_t> stopped;  // by the reader
    bool writer_gone = false;
    bool reader_gone = false;
    WaitList readers, writers;
    bool done() const { return eof_seen || reset || stopped || reader_gone; }
  };
  Dir dir[2];  // dir[s]: written by side s
};

struct Shared {
  rt::WakeMutex mu;
  MemoryOptions opt;
  std::optional<QuicError> reason[2];
  WaitList close_waiters[2];
  std::uint64_t next_uni[2] = {2, 3};
  std::uint64_t next_bi[2] = {0, 1};
  std::map<std::uint64_t, std::shared_ptr<MemStream>> streams;
  std::deque<std::shared_ptr<MemStream>> incoming_uni[2], incoming_bi[2];  // to accept by side
  WaitList accept_waiters[2], open_waiters[2];
  std::deque<Bytes> dgrams[2];  // to read by side
  WaitList dgram_waiters[2];

  // Streams that side `s` opened of one kind and that the peer still has open.
  std::uint64_t open_count(int s, bool bidi) const {
    std::uint64_t n = 0;
    for (auto& [id, st] : streams)
      if (st->opener == s && st->bidi == bidi && !(st->dir[s].done() && (!bidi || st->dir[1 - s].done()))) ++n;
    return n;
  }
  void wake_all(int s) {
    close_waiters[s].wake_all();
    accept_waiters[s].wake_all();
    open_waiters[s].wake_all();
    dgram_waiters[s].wake_all();
    for (auto& [id, st] : streams)
      for (auto& d : st->dir) {
        d.readers.wake_all();
        d.writers.wake_all();
      }
  }
  void end(int s, QuicError mine, QuicError theirs) {
    if (reason[s] || reason[1 - s]) return;
    reason[s] = std::move(mine);
    reason[1 - s] = std::move(theirs);
    wake_all(0);
    wake_all(1);
  }
  // Streams whose both directions are over are forgotten; the opener gets its credit back.
  void collect() {
    for (auto it = streams.begin(); it != streams.end();) {
      auto& st = *it->second;
      bool over = st.dir[st.opener].done() && (!st.bidi || st.dir[1 - st.opener].done());
      if (over) {
        open_waiters[st.opener].wake_all();
        it = streams.erase(it);
      } else {
        ++it;
      }
    }
  }
};

class MemSend final : public SendStream {
 public:
  MemSend(std::shared_ptr<Shared> sh, std::shared_ptr<MemStream> st, int side) : sh_(sh), st_(st), side_(side) {}
  ~MemSend() override {
    std::lock_guard lk(sh_->mu);
    auto& d = st_->dir[side_];
    if (!d.fin && !d.reset) d.fin = true;
    d.writer_gone = true;
    d.readers.wake_all();
  }
  std::uint64_t id() const override { return st_->id; }

  asio::awaitable<QResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return 0;
    auto sh = sh_;
    auto st = st_;
    int side = side_;
    auto& d = st->dir[side];
    co_return co_await rt::wait_for<QResult<std::size_t>>(
        sh->mu, d.writers,
        [&]() -> std::optional<QResult<std::size_t>> {
          if (auto e = check()) return std::unexpected(*e);
          std::size_t room = d.data.size() < sh->opt.stream_window ? sh->opt.stream_window - d.data.size() : 0;
          if (room == 0) return std::nullopt;
          std::size_t n = std::min(room, data.size());
          d.data.insert(d.data.end(), data.begin(), data.begin() + n);
          d.readers.wake_all();
          return n;
        });
  }

  QStatus finish() override {
    std::lock_guard lk(sh_->mu);
    if (auto e = check()) return std::unexpected(*e);
    st_->dir[side_].fin = true;
    st_->dir[side_].readers.wake_all();
    return {};
  }

  void reset(std::uint64_t code) override {
    std::lock_guard lk(sh_->mu);
    auto& d = st_->dir[side_];
    if (sh_->reason[side_] || d.reset || d.eof_seen) return;
    d.reset = code;
    d.data.clear();
    d.readers.wake_all();
    d.writers.wake_all();
    sh_->collect();
  }

  QStatus set_priority(std::int32_t) override {
    std::lock_guard lk(sh_->mu);
    auto& d = st_->dir[side_];
    if (sh_->reason[side_]) return std::unexpected(*sh_->reason[side_]);
    if (d.reset || (d.fin && d.data.empty())) return std::unexpected(err(ErrorKind::stream_closed));
    return {};
  }

  asio::awaitable<QStatus> wait_acked() override {
    auto sh = sh_;
    auto st = st_;
    auto& d = st->dir[side_];
    int side = side_;
    co_return co_await rt::wait_for<QStatus>(
        sh->mu, d.writers,
        [&]() -> std::optional<QStatus> {
          if (d.stopped) return std::unexpected(err(ErrorKind::stream_stopped, {}, *d.stopped, true));
          if (d.reset) return std::unexpected(err(ErrorKind::stream_closed, "reset"));
          // Everything handed over counts as acknowledged.
          if (d.fin && d.data.empty()) return QStatus{};
          if (sh->reason[side]) return std::unexpected(*sh->reason[side]);
          return std::nullopt;
        });
  }

 private:
  std::optional<QuicError> check() const {
    auto& d = st_->dir[side_];
    if (d.stopped) return err(ErrorKind::stream_stopped, {}, *d.stopped, true);
    if (sh_->reason[side_]) return *sh_->reason[side_];
    if (d.reset || d.fin) return err(ErrorKind::stream_closed);
    return std::nullopt;
  }
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<MemStream> st_;
  int side_;
};

class MemRecv final : public RecvStream {
 public:
  MemRecv(std::shared_ptr<Shared> sh, std::shared_ptr<MemStream> st, int side) : sh_(sh), st_(st), side_(side) {}
  ~MemRecv() override {
    std::lock_guard lk(sh_->mu);
    auto& d = st_->dir[1 - side_];
    if (!d.eof_seen && !d.reset && !d.stopped) d.stopped = 0;
    d.reader_gone = true;
    d.data.clear();
    d.writers.wake_all();
    sh_->collect();
  }
  std::uint64_t id() const override { return st_->id; }

  asio::awaitable<QResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    auto sh = sh_;
    auto st = st_;
    int side = side_;
    auto& d = st->dir[1 - side];
    co_return co_await rt::wait_for<QResult<std::size_t>>(
        sh->mu, d.readers,
        [&]() -> std::optional<QResult<std::size_t>> {
          if (d.stopped) return std::unexpected(err(ErrorKind::stream_closed, "stopped"));
          if (d.reset) return std::unexpected(err(ErrorKind::stream_reset, {}, *d.reset, true));
          if (!d.data.empty()) {
            std::size_t n = std::min(buf.size(), d.data.size());
            std::copy_n(d.data.begin(), n, buf.begin());
            d.data.erase(d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(n));
            d.writers.wake_all();
            return n;
          }
          if (d.fin) {
            d.eof_seen = true;
            d.writers.wake_all();
            sh->collect();
            return std::size_t{0};
          }
          if (sh->reason[side]) return std::unexpected(*sh->reason[side]);
          return std::nullopt;
        });
  }

  void stop(std::uint64_t code) override {
    std::lock_guard lk(sh_->mu);
    auto& d = st_->dir[1 - side_];
    if (sh_->reason[side_] || d.stopped || d.eof_seen) return;
    d.stopped = code;
    d.data.clear();
    d.readers.wake_all();
    d.writers.wake_all();
    sh_->collect();
  }

  // Written bytes wait in one queue per direction, counted here (the writer's side holds none).
  std::uint64_t buffered() const override {
    std::lock_guard lk(sh_->mu);
    return st_->dir[1 - side_].data.size();
  }

 private:
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<MemStream> st_;
  int side_;
};

class MemConnection final : public Connection {
 public:
  MemConnection(std::shared_ptr<Shared> sh, int side) : sh_(std::move(sh)), side_(side) {}
  ~MemConnection() override { close(0, {}); }

  asio::awaitable<QResult<std::unique_ptr<SendStream>>> open_uni() override {
    auto sh = sh_;
    int side = side_;
    co_return co_await rt::wait_for<QResult<std::unique_ptr<SendStream>>>(
        sh->mu, sh->open_waiters[side],
        [&]() -> std::optional<QResult<std::unique_ptr<SendStream>>> {
          if (sh->reason[side]) return std::unexpected(*sh->reason[side]);
          if (sh->open_count(side, false) >= sh->opt.max_streams_uni) return std::nullopt;
          auto st = open(side, false);
          return std::unique_ptr<SendStream>(new MemSend(sh, st, side));
        });
  }

  asio::awaitable<QResult<BiStream>> open_bi() override {
    auto sh = sh_;
    int side = side_;
    co_return co_await rt::wait_for<QResult<BiStream>>(
        sh->mu, sh->open_waiters[side],
        [&]() -> std::optional<QResult<BiStream>> {
          if (sh->reason[side]) return std::unexpected(*sh->reason[side]);
          if (sh->open_count(side, true) >= sh->opt.max_streams_bidi) return std::nullopt;
          auto st = open(side, true);
          return BiStream{std::make_unique<MemSend>(sh, st, side), std::make_unique<MemRecv>(sh, st, side)};
        });
  }

  asio::awaitable<QResult<std::unique_ptr<RecvStream>>> accept_uni() override {
    auto sh = sh_;
    int side = side_;
    co_return co_await rt::wait_for<QResult<std::unique_ptr<RecvStream>>>(
        sh->mu, sh->accept_waiters[side],
        [&]() -> std::optional<QResult<std::unique_ptr<RecvStream>>> {
          if (!sh->incoming_uni[side].empty()) {
            auto st = sh->incoming_uni[side].front();
            sh->incoming_uni[side].pop_front();
            return std::unique_ptr<RecvStream>(new MemRecv(sh, st, side));
          }
          if (sh->reason[side]) return std::unexpected(*sh->reason[side]);
          return std::nullopt;
        });
  }

  asio::awaitable<QResult<BiStream>> accept_bi() override {
    auto sh = sh_;
    int side = side_;
    co_return co_await rt::wait_for<QResult<BiStream>>(
        sh->mu, sh->accept_waiters[side],
        [&]() -> std::optional<QResult<BiStream>> {
          if (!sh->incoming_bi[side].empty()) {
            auto st = sh->incoming_bi[side].front();
            sh->incoming_bi[side].pop_front();
            return BiStream{std::make_unique<MemSend>(sh, st, side), std::make_unique<MemRecv>(sh, st, side)};
          }
          if (sh->reason[side]) return std::unexpected(*sh->reason[side]);
          return std::nullopt;
        });
  }

  QStatus send_datagram(std::span<const std::uint8_t> data) override {
    std::lock_guard lk(sh_->mu);
    if (sh_->reason[side_]) return std::unexpected(*sh_->reason[side_]);
    if (sh_->opt.max_datagram_size == 0) return std::unexpected(err(ErrorKind::datagrams_unsupported));
    if (data.size() > sh_->opt.max_datagram_size)
      return std::unexpected(err(ErrorKind::datagram_too_large,
                                 fmt::format("{} bytes, at most {}", data.size(), sh_->opt.max_datagram_size)));
    auto& q = sh_->dgrams[1 - side_];
    q.emplace_back(data.begin(), data.end());
    while (q.size() > sh_->opt.datagram_queue) q.pop_front();
    sh_->dgram_waiters[1 - side_].wake_all();
    return {};
  }

  asio::awaitable<QResult<Bytes>> read_datagram() override {
    auto sh = sh_;
    int side = side_;
    co_return co_await rt::wait_for<QResult<Bytes>>(
        sh->mu, sh->dgram_waiters[side],
        [&]() -> std::optional<QResult<Bytes>> {
          if (!sh->dgrams[side].empty()) {
            Bytes b = std::move(sh->dgrams[side].front());
            sh->dgrams[side].pop_front();
            return b;
          }
          if (sh->reason[side]) return std::unexpected(*sh->reason[side]);
          return std::nullopt;
        });
  }

  std::optional<std::size_t> max_datagram_size() const override {
    std::lock_guard lk(sh_->mu);
    if (sh_->reason[side_] || sh_->opt.max_datagram_size == 0) return std::nullopt;
    return sh_->opt.max_datagram_size;
  }

  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lk(sh_->mu);
    sh_->end(side_, err(ErrorKind::closed, std::string(reason), code),
             err(ErrorKind::application, std::string(reason), code, true));
  }

  asio::awaitable<QuicError> closed() override {
    auto sh = sh_;
    int side = side_;
    co_return co_await rt::wait_for<QuicError>(
        sh->mu, sh->close_waiters[side], [&]() -> std::optional<QuicError> { return sh->reason[side]; });
  }

  std::optional<QuicError> close_reason() const override {
    std::lock_guard lk(sh_->mu);
    return sh_->reason[side_];
  }

  Address remote_address() const override { return side_ == 0 ? sh_->opt.server_address : sh_->opt.client_address; }
  Address local_address() const override { return side_ == 0 ? sh_->opt.client_address : sh_->opt.server_address; }
  Bytes peer_certificate() const override { return side_ == 0 ? sh_->opt.server_certificate : sh_->opt.client_certificate; }
  std::optional<Fingerprint> peer_fingerprint() const override {
    Bytes c = peer_certificate();
    if (c.empty()) return std::nullopt;
    return certificate_fingerprint(c);
  }
  std::string alpn() const override { return sh_->opt.alpn; }
  ConnectionStats stats() const override { return {}; }

  void idle_timeout() {
    std::lock_guard lk(sh_->mu);
    sh_->end(side_, err(ErrorKind::idle_timeout), err(ErrorKind::idle_timeout));
  }
  // This side (the server) refuses the client as an endpoint refuses an attempt.
  void refuse() {
    std::lock_guard lk(sh_->mu);
    sh_->end(side_, err(ErrorKind::closed), err(ErrorKind::transport, "refused", kConnectionRefused, true));
  }

 private:
  std::shared_ptr<MemStream> open(int side, bool bidi) {
    auto st = std::make_shared<MemStream>();
    st->opener = side;
    st->bidi = bidi;
    std::uint64_t& next = bidi ? sh_->next_bi[side] : sh_->next_uni[side];
    st->id = next;
    next += 4;
    if (!bidi) st->dir[1 - side].fin = st->dir[1 - side].eof_seen = true;  // no reverse direction
    sh_->streams[st->id] = st;
    (bidi ? sh_->incoming_bi : sh_->incoming_uni)[1 - side].push_back(st);
    sh_->accept_waiters[1 - side].wake_all();
    return st;
  }

  std::shared_ptr<Shared> sh_;
  int side_;
};

}  // namespace

std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> memory_pair(asio::any_io_executor,
                                                                                MemoryOptions options) {
  auto sh = std::make_shared<Shared>();
  sh->opt = std::move(options);
  return {std::make_shared<MemConnection>(sh, 0), std::make_shared<MemConnection>(sh, 1)};
}

void memory_idle_timeout(Connection& either) {
  if (auto* m = dynamic_cast<MemConnection*>(&either)) m->idle_timeout();
}

namespace {

class MemAttempt final : public Attempt {
 public:
  MemAttempt(std::shared_ptr<Connection> server, Address from) : server_(std::move(server)), from_(from) {}
  ~MemAttempt() override { refuse(); }
  Address remote_address() const override { return from_; }
  void refuse() override {
    if (auto s = std::exchange(server_, nullptr)) static_cast<MemConnection&>(*s).refuse();
  }
  asio::awaitable<QResult<std::shared_ptr<Connection>>> accept() override {
    auto s = std::exchange(server_, nullptr);
    if (!s) co_return std::unexpected(err(ErrorKind::closed, "the attempt was already decided"));
    co_return s;
  }

 private:
  std::shared_ptr<Connection> server_;
  Address from_;
};

}  // namespace

std::shared_ptr<Connection> MemoryAttempts::arrive(MemoryOptions options) {
  Address from = options.client_address;
  auto [client, server] = memory_pair(ex_, std::move(options));
  auto attempt = std::make_unique<MemAttempt>(std::move(server), from);
  std::lock_guard lk(mu_);
  if (closed_ || held_.size() >= bound_) {
    ++refused_;
    return client;  // `attempt` refuses as it goes
  }
  held_.push_back(std::move(attempt));
  waiters_.wake_all();
  return client;
}

asio::awaitable<std::unique_ptr<Attempt>> MemoryAttempts::next_attempt() {
  co_return co_await rt::wait_for<std::unique_ptr<Attempt>>(mu_, waiters_, [this]() -> std::optional<std::unique_ptr<Attempt>> {
    if (closed_) return std::unique_ptr<Attempt>();
    if (held_.empty()) return std::nullopt;
    auto a = std::move(held_.front());
    held_.pop_front();
    return a;
  });
}

void MemoryAttempts::close() {
  std::deque<std::unique_ptr<Attempt>> dropped;
  std::lock_guard lk(mu_);
  closed_ = true;
  dropped.swap(held_);
  waiters_.wake_all();
}

std::size_t MemoryAttempts::refused() const {
  std::lock_guard lk(mu_);
  return refused_;
}

}  // namespace tessary::link::quic
