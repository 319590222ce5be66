#include "relay/server.h"

#include <malloc.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/rt/channel.h"
#include "base/rt/tasks.h"
#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/session/lanes.h"
#include "link/transport/relay_connection.h"
#include "link/transport/stream_io.h"
#include "link/transport/udp.h"
#include "relay/dispatch.h"
#include "relay/door_report.h"
#include "relay/memory_budget.h"
#include "relay/places.h"

namespace tessary::relay {
namespace {

namespace asio = boost::asio;
namespace quic = link::quic;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kServerLog = "tessary_relay::server";
// A client has this long to open its control stream and send its hello.
constexpr std::chrono::seconds kHelloTimeout{10};
// Control frames queued for one client. When the queue is full, whoever produces the next frame
// for it waits (the request reader of that client, or of its session peer).
constexpr std::size_t kOutgoingFrames = 64;
// The same by bytes: a frame joins the queue while it holds less than this (one frame may pass
// it), so that a host's queue of large frames (sessions' first handshake messages) stays small.
constexpr std::size_t kOutgoingBytes = 64u << 10;
constexpr std::size_t kPipeChunk = 64 * 1024;
constexpr std::uint64_t kControlStreamBuffer = 32u << 10;
// How long a lane's copy may go on passing what its sender sent before its connection closed:
// a receiver that reads gets a goodbye in a round trip, one that doesn't read holds the copy
// (and the closed connection behind it) no longer than this.
constexpr std::chrono::seconds kSenderGoneGrace{10};
// How often the bytes held for lanes are summed against the budget.
constexpr std::chrono::milliseconds kBudgetCheck{100};
// Why a connection is closed to give its place to a newcomer of an address holding fewer, or to a
// session of an account holding fewer.
constexpr std::string_view kGivesUpItsPlace = "too many connections from this address";
constexpr std::string_view kAccountGivesUpItsPlace = "too many connections of this account";

// A source that keeps failing fails the request that needed it (the exception ends the
// connection's task), rather than spinning a worker thread forever.
void system_random(std::uint8_t* out, std::size_t n) {
  int failures = 0;
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (++failures >= 3) throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "getrandom");
      continue;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// As the wire carries it: IPv4-mapped shown as IPv4, no scope.
proto::SocketAddr to_wire(const quic::Address& a) { return {a.ip.unmapped(), a.port}; }

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return failf("can't read {}", path);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

Status write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) return failf("can't write {}", path);
  return {};
}

// The relay's certificate: from the files when both exist, else a fresh one (saved when the
// files were named, so that the fingerprint stays across restarts).
Result<quic::SelfSigned> load_identity(const Options& o) {
  if (o.cert_file && o.key_file) {
    auto cert = read_file(*o.cert_file);
    auto key = read_file(*o.key_file);
    if (cert && key) {
      quic::SelfSigned s;
      s.identity = {std::move(*cert), std::move(*key)};
      s.fingerprint = quic::certificate_fingerprint(s.identity.cert_der);
      return s;
    }
  }
  auto made = quic::generate_self_signed("tessary-relay");
  if (!made) return made;
  if (o.cert_file && o.key_file) {
    if (auto w = write_file(*o.cert_file, made->identity.cert_der); !w) return fail(w.error());
    if (auto w = write_file(*o.key_file, made->identity.key_der); !w) return fail(w.error());
  }
  return made;
}

struct Conn {
  Conn(ConnId i, std::shared_ptr<quic::Connection> c) : id(i), conn(std::move(c)) {}
  const ConnId id;
  const std::shared_ptr<quic::Connection> conn;
  rt::Channel<proto::Bytes> outgoing{kOutgoingFrames};
  std::atomic<std::size_t> queued_bytes{0};  // of the frames in `outgoing`
  std::atomic<bool> closing{false};

  // Queues `frame` when there is room by frames and by bytes; never waits. Full leaves it as it was.
  rt::SendResult try_queue(proto::Bytes& frame) {
    const std::size_t n = frame.size();
    if (queued_bytes.load() >= kOutgoingBytes) return rt::SendResult::Full;
    queued_bytes += n;  // before the writer can take it
    auto r = outgoing.try_send(std::move(frame));
    if (r != rt::SendResult::Ok) queued_bytes -= n;
    return r;
  }
  // Waits until `frame` is queued (true) or the queue is closed (false).
  static asio::awaitable<bool> queue(std::shared_ptr<Conn> self, proto::Bytes frame) {
    for (;;) {
      auto r = self->try_queue(frame);
      if (r != rt::SendResult::Full) co_return r == rt::SendResult::Ok;
      // Full by frames or by bytes: either way it has room again once the writer takes a frame.
      // The writer counts a frame's bytes out just after it took it: the wait is short, so that a
      // frame taken between the two counts is seen at the next look.
      const std::size_t waiting = self->outgoing.size();
      (void)co_await rt::with_timeout(std::chrono::milliseconds(waiting == 0 ? 1 : 50),
                                      self->outgoing.wait_below(waiting));
    }
  }

  // The first close wins; later ones (and their log lines) are dropped.
  bool close(std::uint64_t code, std::string_view reason) {
    if (closing.exchange(true)) return false;
    outgoing.close();
    conn->close(code, reason);
    return true;
  }
};

// Besides its bytes, a lane costs the QUIC library's stream state on both connections and ours.
constexpr std::uint64_t kLaneOverhead = 8u << 10;

// One lane on its way through, from the moment its header was read. What the relay holds of it is
// the memory, not just the bytes: the receive buffer its source filled (its capacity, read or not),
// and once it is opened onwards the copy's buffer, which lives as long as the lane, and what its
// destination hasn't acknowledged with the chunks that carry it.
struct Pipe {
  Pipe(std::uint64_t s, std::shared_ptr<quic::RecvStream> i) : session(s), in(std::move(i)) {}
  const std::uint64_t session;
  const std::shared_ptr<quic::RecvStream> in;

  // Set once, when the lane is opened onwards.
  void set_out(std::shared_ptr<quic::SendStream> o) {
    std::lock_guard lock(mu_);
    out_ = std::move(o);
  }
  std::shared_ptr<quic::SendStream> out() const {
    std::lock_guard lock(mu_);
    return out_;
  }

  std::uint64_t held() const {
    auto o = out();
    return in->footprint() + kLaneOverhead + (o ? kPipeChunk + o->footprint() : 0);
  }
  // Drops what both streams hold; the copy then ends on the failed read or write, and a lane still
  // being opened onwards is given up once it is.
  void stop() {
    in->stop(0);
    if (auto o = out()) o->reset(0);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<quic::SendStream> out_;
};

}  // namespace

// Every coroutine below runs as a task of `tasks` (a strand each) and holds the server and the
// connection state it uses, so neither can go while it runs.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  using Self = std::shared_ptr<Impl>;
  using ConnPtr = std::shared_ptr<Conn>;

  explicit Impl(asio::any_io_executor e) : ex(e), tasks(std::move(e)) {}

  asio::any_io_executor ex;
  Options options;
  std::shared_ptr<quic::Endpoint> endpoint;
  quic::SelfSigned identity;
  quic::Address local;
  std::atomic<ConnId> next_id{0};
  rt::TaskSet tasks;

  std::mutex mu;  // guards the two below
  Dispatcher dispatcher{system_random};
  std::unordered_map<ConnId, ConnPtr> conns;

  std::mutex pipes_mu;
  std::unordered_map<const Pipe*, std::shared_ptr<Pipe>> pipes;
  // Guards the budget's state below: it is checked on its timer and as soon as enough has been
  // received since the last check to pass it.
  std::mutex budget_mu;
  std::optional<MemoryBudget> budget;  // set at the start, once the idle figure is read
  std::optional<RequestBudget> requests;  // set at the start, from the options
  std::size_t connection_cap = 0;         // connections at once by their estimate
  DoorReport door_report;                 // under budget_mu
  bool memory_short = false;              // under budget_mu: told that memory refuses newcomers

  // The places the connections may hold now: what fits in their half of the memory budget by what
  // they were last found to take, and never the sixteenth of the endpoint's count that newcomers
  // need to finish their handshakes and be judged.
  std::size_t places() const {
    return std::min(budget->connections_allowed(connection_cap), places_for(connection_cap));
  }

  // Keeps a pipe counted against the budget while it runs.
  struct Counted {
    Impl& impl;
    std::shared_ptr<Pipe> pipe;
    Counted(Impl& i, std::shared_ptr<Pipe> p) : impl(i), pipe(std::move(p)) {
      std::lock_guard lock(impl.pipes_mu);
      impl.pipes.emplace(pipe.get(), pipe);
    }
    ~Counted() {
      std::lock_guard lock(impl.pipes_mu);
      impl.pipes.erase(pipe.get());
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  };

  // Sums what the lanes hold, has the budget judge it with the connections and the process's
  // memory, and carries out its verdict.
  void enforce_budget() {
    std::lock_guard budget_lock(budget_mu);
    std::vector<std::shared_ptr<Pipe>> all;
    {
      std::lock_guard lock(pipes_mu);
      all.reserve(pipes.size());
      for (auto& [key, p] : pipes) all.push_back(p);
    }
    MemoryBudget::Load load;
    for (auto& p : all) load.lanes[p->session] += p->held();
    // Handshakes in progress, open connections and closed ones not yet forgotten: each holds its
    // state on the heap (a stalled handshake about 110 KiB, about what an idle connection takes),
    // so each counts in what the heap is divided by.
    const auto door = endpoint->stats();
    load.connections = door.connections + door.closing;
    if (kResidentMeansSomething) {
      load.resident = resident_bytes();
      load.heap = heap_in_use();
    }
    auto verdict = budget->check(load);
    for (const auto& stop : verdict.stop) {
      {
        std::lock_guard lock(mu);
        dispatcher.end_session(stop.session);
      }
      for (auto& p : all)
        if (p->session == stop.session) p->stop();
      TLOG_WARN(kServerLog, "stopping the session holding the most buffered bytes", log::field("session", stop.session),
                log::field("held", stop.held), log::field("lanes", stop.figure), log::field("room", stop.room));
    }
    if (verdict.trim) ::malloc_trim(0);
    // Told only when memory is the reason, the connections taking more than their estimate: the
    // endpoint's slots are the connections' share at that estimate, so a full door alone would read
    // as memory otherwise; the door's own line tells of that.
    if (const bool short_now = !budget->admits() && budget->per_connection() > kConnectionLoad;
        short_now != memory_short) {
      memory_short = short_now;
      if (!short_now)
        TLOG_INFO(kServerLog, "letting new connections in again", log::field("connections", load.connections));
      else
        TLOG_WARN(kServerLog, "refusing new connections: they would take more than their share of the memory budget",
                  log::field("connections", load.connections), log::field("each", budget->per_connection()),
                  log::field("places", places()));
    }
    if (const auto told = door_report.look(door, now_ms()))
      TLOG_WARN(kServerLog, "the door is full: every slot of the endpoint is held", log::field("refused", told->refused),
                log::field("put_off", told->put_off), log::field("let_in_in_place_of_handshakes", told->let_in),
                log::field("asked_to_prove", told->retries),
                log::field("handshakes", told->handshakes), log::field("unproven", told->unproven),
                log::field("open", told->open), log::field("closing", told->closing),
                log::field("slots", connection_cap));
    // Connections found to take more than their estimate leave room for fewer: the addresses past
    // their request budgets holding most give up the places beyond.
    if (const auto shed = requests->shed(places(), now_ms()); !shed.empty()) {
      std::size_t closed = 0;
      for (ConnId id : shed)
        if (auto c = find(id); c && c->close(kCloseNormal, kGivesUpItsPlace)) ++closed;
      TLOG_INFO(kServerLog, "closing connections of addresses past their request budget: the connections take more "
                "than their share of the memory budget", log::field("closed", closed), log::field("places", places()));
    }
    watch_headroom(verdict.headroom);
  }

  // The next check comes once the connections' streams have received `bytes` more.
  void watch_headroom(std::uint64_t bytes) {
    std::weak_ptr<Impl> weak = weak_from_this();
    endpoint->watch_received(bytes, [weak, ex = ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->enforce_budget();
      });
    });
  }

  static asio::awaitable<void> budget_loop(Self self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(kBudgetCheck);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      self->enforce_budget();
    }
  }

  ConnPtr find(ConnId id) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second;
  }

  ConnPtr other_member(std::uint64_t session, ConnId from) {
    std::lock_guard lock(mu);
    if (auto other = dispatcher.route(session, from)) {
      auto it = conns.find(*other);
      if (it != conns.end()) return it->second;
    }
    return nullptr;
  }

  // Frames for a client whose queue is full wait for room; a client that takes none of its
  // frames within the reply limit is closed.
  static asio::awaitable<void> apply(Self self, std::vector<Action> actions) {
    for (auto& a : actions) {
      if (auto* s = std::get_if<Send>(&a)) {
        auto c = self->find(s->to);
        if (!c) continue;
        // Nearly always there is room: the timed wait (a timer per frame) is for a full queue.
        if (c->try_queue(s->frame) != rt::SendResult::Full) continue;
        auto sent = co_await rt::with_timeout(self->options.reply_limit, Conn::queue(c, std::move(s->frame)));
        if (!sent && c->close(kCloseNormal, "too slow"))
          TLOG_INFO(kServerLog, "closing a connection that doesn't read its messages", log::field("conn", c->id));
      } else {
        const auto& cl = std::get<Close>(a);
        if (auto c = self->find(cl.conn)) c->close(cl.code, cl.reason);
      }
    }
  }

  // One request read from `c`: false when it is past its own budget (it is closed); otherwise
  // true once its address's turn has come, the next request read no earlier.
  static asio::awaitable<bool> within_request_budget(Self self, ConnPtr c, proto::IpAddr from) {
    auto v = self->requests->request(c->id, now_ms());
    if (v.kind == RequestBudget::Verdict::Kind::close) {
      if (c->close(kCloseNormal, "too many requests"))
        TLOG_INFO(kServerLog, "closing a connection that sends more requests than its budget", log::field("conn", c->id),
                  log::field("address", from.to_string()));
      co_return false;
    }
    if (v.address_slowed)
      TLOG_INFO(kServerLog, "slowing the requests of an address past its budget",
                log::field("address", from.to_string()), log::field("wait_ms", v.wait.count()));
    if (v.wait.count() > 0) {
      // A client that leaves meanwhile gives its place up at once, not once its turn has come.
      asio::steady_timer timer(co_await asio::this_coro::executor, v.wait);
      auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || c->conn->closed());
      if (r.index() == 1) co_return false;
    }
    co_return true;
  }

  static asio::awaitable<void> accept_loop(Self self) {
    for (;;) {
      auto c = co_await self->endpoint->accept();
      if (!c) {
        if (c.error().kind == quic::ErrorKind::closed) co_return;
        continue;
      }
      self->tasks.spawn(serve(self, std::move(*c)), "relay client");
    }
  }

  static asio::awaitable<void> serve(Self self, std::shared_ptr<quic::Connection> conn) {
    const Options& options = self->options;
    ConnId id = ++self->next_id;
    const proto::IpAddr from = conn->remote_address().ip.unmapped();
    auto state = std::make_shared<Conn>(id, conn);
    // Whatever ends this client's task ends its place and what it was to the others.
    struct Leaves {
      Impl& impl;
      const Conn& state;
      bool known = false;  // to the dispatcher, by its hello
      ~Leaves() {
        impl.requests->closed(state.id, now_ms());
        std::lock_guard lock(impl.mu);
        impl.conns.erase(state.id);
        // Refused newcomers are many under a flood: they cost the dispatcher nothing.
        if (known) impl.dispatcher.closed(state.id);
      }
    } leaves{*self, *state};
    {
      // Listed before it is judged: a newcomer judged beside it may name it to give up its place.
      std::lock_guard lock(self->mu);
      self->conns[id] = state;
    }
    // The places are shared out by address: once they are all held, a newcomer comes in only in
    // place of a connection of the address holding most.
    const auto entry = self->requests->admit(id, from, self->places(), now_ms());
    if (!entry.admitted) {
      conn->close(kCloseNormal, "too many connections");
      co_return;
    }
    if (entry.in_place_of) {
      auto c = self->find(*entry.in_place_of);
      if (!entry.of_an_account && c && c->close(kCloseNormal, kGivesUpItsPlace))
        TLOG_INFO(kServerLog, "closing a connection of the address holding most places to let a newcomer in",
                  log::field("conn", c->id), log::field("address", c->conn->remote_address().ip.unmapped().to_string()));
      if (entry.of_an_account && c && c->close(kCloseNormal, kAccountGivesUpItsPlace))
        TLOG_INFO(kServerLog, "closing a connection of the account holding most places to let a newcomer in: the "
                  "accounts hold more than their share of the places", log::field("conn", c->id));
    }
    auto bi = co_await rt::with_timeout(kHelloTimeout, conn->accept_bi());
    if (!bi || !*bi) {
      conn->close(kCloseProtocol, "no hello");
      co_return;
    }
    auto streams = std::move(**bi);
    auto first = co_await rt::with_timeout(kHelloTimeout, link::read_frame(*streams.recv, proto::kRelayFrameMax));
    if (!first || !*first || !**first) {
      conn->close(kCloseProtocol, "no hello");
      co_return;
    }
    auto hello = proto::decode_client_hello(***first);
    if (!hello) {
      conn->close(kCloseProtocol, "malformed hello");
      co_return;
    }
    if (options.hello_withhold) {
      co_await conn->closed();
      co_return;
    }
    if (options.hello_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, options.hello_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (options.hello_raw) {
      if (co_await streams.send->write(*options.hello_raw)) (void)streams.send->finish();
      co_await conn->closed();
      co_return;
    }
    proto::ServerHello sh;
    sh.min = options.hello_min;
    sh.max = options.hello_max;
    sh.chosen = options.hello_chosen;
    sh.features = options.hello_features;
    if (options.hello_login_flag) sh.login_required = (options.hello_features & 1) != 0;
    proto::Bytes answer = proto::encode_server_hello(sh);
    for (const auto& f : options.inject) answer.insert(answer.end(), f.begin(), f.end());
    if (!co_await streams.send->write(answer)) co_return;
    if (options.controller_hooks.end_after_hello) {
      (void)streams.send->finish();
      co_await conn->closed();
      co_return;
    }

    {
      std::lock_guard lock(self->mu);
      self->dispatcher.hello(id, {hello->role, hello->name, hello->os, to_wire(conn->remote_address())});
      leaves.known = true;
    }
    TLOG_DEBUG(kServerLog, "client connected", log::field("conn", id), log::field("role", int{hello->role}),
               log::field("name", hello->name));
    self->tasks.spawn(write_loop(state, std::move(streams.send)), "relay writer");
    self->tasks.spawn(lane_loop(self, state), "relay lanes");
    self->tasks.spawn(datagram_loop(self, state), "relay datagrams");

    for (;;) {
      auto r = co_await link::read_frame(*streams.recv, proto::kRelayFrameMax);
      if (!r) {
        if (r.error().kind == link::FrameError::Kind::too_large) state->close(kCloseProtocol, "message too large");
        break;
      }
      if (!*r) break;
      if (!co_await within_request_budget(self, state, from)) break;
      auto hook = registration_hook(options.registration, **r);
      if (hook.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, hook.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (hook.kind == HookVerdict::Kind::drop) continue;
      if (hook.kind == HookVerdict::Kind::end_stream) {
        state->outgoing.close();  // the writer ends and finishes the stream
        continue;
      }
      if (hook.kind == HookVerdict::Kind::close) {
        state->close(kCloseNormal, hook.reason);
        break;
      }
      std::vector<Action> actions;
      try {
        std::lock_guard lock(self->mu);
        actions = self->dispatcher.frame(id, **r, now_ms());
      } catch (const std::system_error& e) {
        // No random numbers to be had: this request fails, and with it the connection.
        TLOG_ERROR(kServerLog, "can't answer a request", log::field("conn", id), log::field("error", e.what()));
        break;
      }
      // Waits while a receiver's queue is full: the next request is read only after that.
      co_await apply(self, std::move(actions));
    }
    state->close(kCloseNormal, "");
    TLOG_DEBUG(kServerLog, "client gone", log::field("conn", id));
  }

  static asio::awaitable<void> write_loop(ConnPtr state, std::unique_ptr<quic::SendStream> send) {
    while (auto frame = co_await state->outgoing.recv()) {
      state->queued_bytes -= frame->size();
      if (!co_await send->write(*frame)) break;
    }
    // Nothing more reaches this client: senders waiting for room give up at once.
    state->outgoing.close();
  }

  static asio::awaitable<void> datagram_loop(Self self, ConnPtr state) {
    for (;;) {
      auto d = co_await state->conn->read_datagram();
      if (!d) break;
      // [session id u64 LE][kind][sealed unit]; anything shorter has nowhere to go.
      if (self->options.drop_datagrams || d->size() < 9) continue;
      std::uint64_t session = 0;
      for (int i = 0; i < 8; ++i) session |= std::uint64_t{(*d)[i]} << (8 * i);
      if (auto to = self->other_member(session, state->id)) (void)to->conn->send_datagram(*d);
    }
  }

  static asio::awaitable<void> lane_loop(Self self, ConnPtr state) {
    for (;;) {
      auto s = co_await state->conn->accept_uni();
      if (!s) break;
      self->tasks.spawn(lane(self, state, std::move(*s)), "relay lane");
    }
  }

  static asio::awaitable<void> lane(Self self, ConnPtr from, std::unique_ptr<quic::RecvStream> stream) {
    auto in = co_await link::read_lane_header(std::move(stream));
    if (!in) co_return;
    // Only the two members of a session may send into it.
    auto to = self->other_member(in->header.session_id, from->id);
    if (!to) {
      in->stream->stop(0);
      co_return;
    }
    // What it receives while it waits to be opened onwards counts as well: a peer that grants no
    // stream holds the open for its whole limit.
    Counted counted(*self, std::make_shared<Pipe>(in->header.session_id, std::move(in->stream)));
    auto out = co_await link::open_lane(*to->conn, in->header.session_id, in->header.kind);
    if (!out) {
      counted.pipe->in->stop(0);
      co_return;
    }
    counted.pipe->set_out(std::move(*out));
    if (self->options.lane_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, self->options.lane_delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await pipe(self->options.stall_lanes, from->conn, to->conn, counted.pipe);
  }

  struct CopyEnd {
    enum Kind { Fin, ReadFailed, WriteFailed } kind = Fin;
    quic::QuicError error;
  };

  static asio::awaitable<CopyEnd> copy(std::shared_ptr<Pipe> p) {
    std::vector<std::uint8_t> buf(kPipeChunk);
    const auto out = p->out();
    for (;;) {
      auto n = co_await p->in->read_some(buf);
      if (!n) co_return CopyEnd{CopyEnd::ReadFailed, n.error()};
      if (*n == 0) {
        (void)out->finish();
        co_return CopyEnd{};
      }
      // write() waits while the far side's window is full: back-pressure, not buffering.
      auto w = co_await out->write({buf.data(), *n});
      if (!w) co_return CopyEnd{CopyEnd::WriteFailed, w.error()};
    }
  }

  // The sender's connection closed, and what it sent before had its time to pass.
  static asio::awaitable<void> gone_for_good(std::shared_ptr<quic::Connection> src) {
    (void)co_await src->closed();
    asio::steady_timer grace(co_await asio::this_coro::executor, kSenderGoneGrace);
    (void)co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Passes one lane's bytes in order, with FIN, RESET_STREAM and STOP_SENDING carried across,
  // until the lane ends or either connection goes. The `||` below runs on this task's strand.
  // The sender's connection going doesn't cut the copy: what it sent before it went (a goodbye
  // and the lane's end, from a host that gives up its code) is still read and passed on, and a
  // lane that it left unfinished is reset once those bytes are read.
  static asio::awaitable<void> pipe(bool stall, std::shared_ptr<quic::Connection> src,
                                    std::shared_ptr<quic::Connection> dst, std::shared_ptr<Pipe> p) {
    using namespace asio::experimental::awaitable_operators;
    const auto& in = p->in;
    const auto out = p->out();
    if (stall) {
      co_await (src->closed() || dst->closed());
      co_return;
    }
    auto r = co_await (copy(p) || out->wait_acked() || dst->closed() || gone_for_good(src));
    switch (r.index()) {
      case 0: {
        auto& end = std::get<0>(r);
        if (end.kind == CopyEnd::Fin) {
          // Keep the stream until the receiver has everything, or its connection goes.
          co_await (out->wait_acked() || dst->closed() || gone_for_good(src));
        } else if (end.kind == CopyEnd::ReadFailed) {
          out->reset(end.error.kind == quic::ErrorKind::stream_reset ? end.error.code : 0);
        } else {
          in->stop(end.error.kind == quic::ErrorKind::stream_stopped ? end.error.code : 0);
        }
        break;
      }
      case 1: {
        auto& acked = std::get<1>(r);
        if (!acked) in->stop(acked.error().kind == quic::ErrorKind::stream_stopped ? acked.error().code : 0);
        break;
      }
      default:
        in->stop(0);
        out->reset(0);
    }
  }
};

namespace {

// Every client's packets arrive on this one socket: the system's default receive buffer (about
// 208 KiB) overflows under a single fast lane's bursts, so it gets the large buffers the clients'
// sockets have. A system that grants less is used as it is: the size is logged at debug.
Result<std::shared_ptr<quic::UdpSocket>> bind_relay_socket(const quic::Address& listen) {
  sockaddr_storage ss;
  socklen_t len = listen.to_sockaddr(ss);
  auto bound = link::bind_udp_socket(reinterpret_cast<const sockaddr*>(&ss), len, false, link::CapWarning::never);
  if (!bound) return fail(std::move(bound.error()));
  return quic::UdpSocket::adopt(bound->fd);
}

}  // namespace

quic::TransportSettings relay_server_transport() {
  quic::TransportSettings t = link::relay_transport_config();
  t.max_streams_bidi = 1;  // the control stream
  // The relay holds bytes only on their way through: a lane's window and send buffer of 1 MiB
  // each keep a relayed lane at full speed on the paths it serves, and the connection's 4 MiB
  // bound what one client can leave here when its peer stops reading.
  t.stream_window = 1u << 20;
  t.stream_send_buffer = 1u << 20;
  t.connection_window = 4u << 20;
  t.send_window = 4u << 20;
  // The control stream carries requests and answers of at most a few KiB (the largest, a connect
  // request with its handshake's first message, about 16 KiB), and is read only as fast as its
  // answers can be handed on: 32 KiB each way bound what one client can leave in it.
  t.bidi_stream_window = kControlStreamBuffer;
  t.bidi_send_buffer = kControlStreamBuffer;
  return t;
}

Result<std::shared_ptr<Server>> Server::start(asio::any_io_executor ex, Options options) {
  auto impl = std::make_shared<Impl>(ex);
  impl->options = std::move(options);
  auto id = load_identity(impl->options);
  if (!id) return fail(std::move(id.error()).context("can't make the relay's certificate"));
  impl->identity = std::move(*id);
  impl->dispatcher.set_hooks(impl->options.controller_hooks);
  if (impl->options.accounts_file) {
    auto accounts = Accounts::load(*impl->options.accounts_file);
    if (!accounts) return fail(std::move(accounts.error()));
    impl->dispatcher.set_accounts(Accounts(std::move(*accounts),
                                           [](std::span<std::uint8_t> b) { system_random(b.data(), b.size()); }),
                                  impl->options.require_login);
  } else if (impl->options.require_login) {
    impl->dispatcher.set_accounts(Accounts({}, [](std::span<std::uint8_t> b) { system_random(b.data(), b.size()); }),
                                  true);
  }

  auto socket = bind_relay_socket(impl->options.listen);
  if (!socket) return fail(std::move(socket.error()).context("can't bind the relay's socket"));
  auto endpoint = quic::Endpoint::create(ex, *socket);
  if (!endpoint) return fail(std::move(endpoint.error()).context("can't create the relay's endpoint"));
  impl->endpoint = *endpoint;
  quic::ServerConfig config;
  config.identity = impl->identity.identity;
  config.alpn = {link::kRelayAlpn};
  config.transport = relay_server_transport();
  impl->connection_cap = admitted_connections(impl->options.buffer_budget, impl->options.max_connections);
  config.limits.max_connections = impl->connection_cap;
  if (config.limits.max_connections < impl->options.max_connections)
    TLOG_INFO(kServerLog, "the buffer budget's share for connections admits fewer than --max-connections",
              log::field("connections", config.limits.max_connections));
  config.limits.max_connections_per_address = impl->options.max_connections_per_address;
  // Closed connections hold no slot; a quarter of the slots more bounds the memory they keep.
  config.limits.max_closing = std::max<std::size_t>(impl->connection_cap / 4, 16);
  if (auto l = impl->endpoint->listen(std::move(config)); !l) return fail(l.error());
  auto local = impl->endpoint->local_address();
  if (!local) return fail(local.error());
  impl->local = *local;
  impl->budget.emplace(impl->options.buffer_budget, resident_bytes(), heap_in_use());
  impl->requests.emplace(impl->options.request_limits);
  // Told under the dispatcher's lock; the budget never takes that lock.
  // A session a signed-in technician begins may take the place of one of the account holding most:
  // that connection is closed off the dispatcher's lock.
  impl->dispatcher.watch_membership(
      [weak = std::weak_ptr<Impl>(impl), ex = impl->ex](ConnId id, const Registry::Membership& m) {
        auto self = weak.lock();
        if (!self) return;
        const auto yields = self->requests->carries_session(id, m.in_session, m.account);
        if (!yields) return;
        asio::post(ex, [weak, yields = *yields] {
          if (auto self = weak.lock())
            if (auto c = self->find(yields); c && c->close(kCloseNormal, kAccountGivesUpItsPlace))
              TLOG_INFO(kServerLog, "closing a connection of the account holding most places to let another account's "
                        "session in", log::field("conn", c->id));
        });
      });
  impl->tasks.spawn(Impl::accept_loop(impl), "relay accept");
  impl->tasks.spawn(Impl::budget_loop(impl), "relay budget");
  impl->watch_headroom(impl->budget->first_headroom());
  return std::shared_ptr<Server>(new Server(impl));
}

Server::~Server() { stop(); }

link::Fingerprint Server::fingerprint() const { return impl_->identity.fingerprint; }
quic::Address Server::local_address() const { return impl_->local; }
void Server::stop() {
  if (impl_->endpoint) impl_->endpoint->close(kCloseNormal, "relay stopping");
  impl_->tasks.abort_all();
}

asio::awaitable<void> Server::shutdown() {
  stop();
  co_await impl_->tasks.wait();
}

}  // namespace tessary::relay
