#include "link/direct/host.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/rt/oneshot.h"
#include "base/rt/select.h"
#include "base/rt/semaphore.h"
#include "base/rt/tasks.h"
#include "base/rt/timeout.h"
#include "link/direct/common.h"
#include "link/quic/endpoint.h"
#include "link/session/lanes.h"
#include "link/transport/relay_connection.h"

namespace tessary::link {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHostLog = "tessary_link::direct::host";

using Conn = std::shared_ptr<quic::Connection>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// State and guards

DirectHost::WaitingGuard DirectHost::take_waiting() {
  std::lock_guard lock(m_);
  ++waiting_;
  return WaitingGuard(shared_from_this());
}

void DirectHost::release_waiting() {
  std::lock_guard lock(m_);
  --waiting_;
}

DirectHost::ExpectGuard DirectHost::expect(const Fingerprint& fp, DirectConnSender tx) {
  DirectConnSender replaced;
  {
    std::lock_guard lock(m_);
    auto& slot = awaited_[fp];
    replaced = std::move(slot);
    slot = std::move(tx);
  }
  registered_.modify([](std::uint64_t& n) { ++n; });
  return ExpectGuard(shared_from_this(), fp);
}

void DirectHost::forget_expected(const Fingerprint& fp) {
  DirectConnSender gone;  // released outside the lock: the last sender closes the channel
  std::lock_guard lock(m_);
  auto it = awaited_.find(fp);
  if (it == awaited_.end()) return;
  gone = std::move(it->second);
  awaited_.erase(it);
}

std::size_t DirectHost::waiting() const {
  std::lock_guard lock(m_);
  return waiting_;
}

std::optional<DirectConnSender> DirectHost::awaited(const Fingerprint& fp) const {
  std::lock_guard lock(m_);
  auto it = awaited_.find(fp);
  if (it == awaited_.end()) return std::nullopt;
  return it->second;
}

Status install_direct_server(quic::Endpoint& endpoint, const DirectCert& cert) {
  quic::ServerConfig sc;
  sc.identity = cert.identity;
  sc.alpn = {kDirectAlpn};
  sc.client_auth = any_client();
  sc.transport = quic_transport_config();
  sc.hold_attempts = true;
  auto st = endpoint.listen(std::move(sc));
  if (!st) {
    Error e = std::move(st.error());
    e.context(bad_direct_cert_error().to_string());
    return fail(std::move(e));
  }
  return {};
}

Result<std::shared_ptr<DirectHost>> make_direct_host(std::shared_ptr<quic::Endpoint> endpoint,
                                                     std::shared_ptr<quic::Connection> relay,
                                                     const DirectSettings& settings) {
  auto cert = settings.certificate ? settings.certificate() : generate_direct_cert();
  if (!cert) return fail(cert.error());
  if (auto st = install_direct_server(*endpoint, *cert); !st) return fail(st.error());
  auto socket = endpoint->socket();
  // The key stays in the endpoint's server configuration only.
  return std::make_shared<DirectHost>(cert->fingerprint, std::move(endpoint), std::move(socket), std::move(relay),
                                      settings.timings, settings.probes);
}

// ---------------------------------------------------------------------------------------------
// Acceptor

namespace {

// Takes the attempt's connection to the session expecting its certificate.
asio::awaitable<Status> deliver(std::unique_ptr<quic::Attempt> attempt, std::shared_ptr<DirectHost> host) {
  auto c = co_await attempt->accept();
  if (!c) co_return fail(c.error().to_error());
  Conn conn = std::move(*c);
  auto fp = conn->peer_fingerprint();
  if (!fp) co_return fail("no client certificate");
  for (;;) {
    // The version is read before the lookup, so a registration in between still wakes us.
    auto seen = host->registered().version();
    if (auto tx = host->awaited(*fp)) {
      if (!co_await tx->send(conn)) co_return fail("the session ended");
      co_return Status{};
    }
    co_await host->registered().changed(seen);
  }
}

asio::awaitable<void> run_direct_host(std::unique_ptr<quic::Attempt> attempt, rt::Semaphore::Permit permit,
                                      std::shared_ptr<DirectHost> host) {
  auto from = attempt->remote_address().to_string();
  auto r = co_await rt::with_timeout(host->timings().handler_deadline, deliver(std::move(attempt), host));
  if (!r)
    TLOG_DEBUG(kHostLog, "a direct connection isn't expected by any session", log::field("from", from));
  else if (!*r)
    TLOG_DEBUG(kHostLog, "refused a direct connection: {}", r->error().to_string(), log::field("from", from));
  (void)permit;  // given back as the handler ends
}

}  // namespace

asio::awaitable<void> accept_direct(std::shared_ptr<DirectHost> host) {
  rt::Semaphore admission(kDirectHandlers);
  rt::TaskSet handlers(co_await asio::this_coro::executor);
  for (;;) {
    auto attempt = co_await host->attempts().next_attempt();
    if (!attempt) break;
    bool waiting = host->waiting() > 0;
    auto permit = admission.try_acquire();
    if (!waiting || !permit) {
      attempt->refuse();
      continue;
    }
    handlers.spawn(run_direct_host(std::move(attempt), std::move(*permit), host), "direct handler");
  }
  co_await handlers.shutdown();
}

// ---------------------------------------------------------------------------------------------
// Offer rounds

std::uint64_t probe_clock_us() {
  static const auto epoch = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - epoch).count());
}

namespace {

struct Winner {
  Conn conn;
  std::unique_ptr<quic::RecvStream> first;
};

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void punch_burst(quic::UdpSocket& socket, const std::vector<UdpAddr>& targets) {
  // send_to maps IPv4 targets onto an IPv6 socket itself; errors don't matter here.
  for (auto& t : targets) (void)socket.send_to(kPunchDatagram, t);
}

asio::awaitable<void> punch(std::shared_ptr<DirectHost> host, std::vector<UdpAddr> targets) {
  for (int i = 0; i < host->timings().punch_bursts; ++i) {
    if (i) co_await sleep(host->timings().punch_interval);
    punch_burst(*host->socket(), targets);
  }
}

// A candidate wins with the first lane its controller opens on it.
asio::awaitable<void> await_first_lane(Conn conn, rt::Sender<Winner> won) {
  auto s = co_await conn->accept_uni();
  if (!s) co_return;  // released; the window goes on
  (void)won.try_send(Winner{std::move(conn), std::move(*s)});
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): runs in `set`
asio::awaitable<void> collect_candidates(rt::Receiver<Conn> rx, rt::Sender<Winner> won, rt::TaskSet& set) {
  while (auto c = co_await rx.recv()) set.spawn(await_first_lane(std::move(*c), won), "direct candidate");
}

struct Round {
  HostDirectInputs& in;
  std::uint32_t round = 0;
  int retries = 0;

  DirectHost& host() const { return *in.host; }
  std::optional<UdpAddr> local() const {
    auto a = host().socket()->local_address();
    return a ? std::optional(*a) : std::nullopt;
  }

  // The answer of this round, or nothing within the wait.
  asio::awaitable<std::optional<proto::DirectOffer>> answer() {
    auto until = std::chrono::steady_clock::now() + host().timings().answer_wait;
    for (;;) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= 0s) co_return std::nullopt;
      auto a = co_await rt::with_timeout(left, in.answers.recv());
      if (!a || !*a) co_return std::nullopt;
      if ((*a)->round == round) co_return std::move(**a);
    }
  }

  // Punches and waits for the controller's connection with its first lane.
  asio::awaitable<std::optional<Winner>> connect(proto::DirectOffer answer) {
    auto [tx, rx] = rt::channel<Conn>(1);
    auto expect = host().expect(answer.cert, std::move(tx));
    auto targets = local_candidate_addrs(answer.addrs, local());
    TLOG_DEBUG(kHostLog, "punching", log::field("session_id", in.session_id), log::field("addrs", addr_list(targets)));
    auto [won_tx, won_rx] = rt::channel<Winner>(1);
    rt::TaskSet set(co_await asio::this_coro::executor);
    set.spawn(punch(in.host, std::move(targets)), "direct punch");
    // The collector lives in the set; the candidate tasks it starts too.
    set.spawn([rx = std::move(rx), won_tx = std::move(won_tx), &set]() mutable {
      return collect_candidates(std::move(rx), std::move(won_tx), set);
    });
    auto w = co_await rt::with_timeout(host().timings().connect_window, won_rx.recv());
    co_await set.shutdown();
    if (!w || !*w) co_return std::nullopt;
    co_return std::move(**w);
  }

  // Whether to go on after a failed round.
  asio::awaitable<bool> failed() {
    if (retries >= 2) {
      TLOG_INFO(kHostLog, "no direct path (symmetric NAT or a firewall?), staying on the relay",
                log::field("session_id", in.session_id));
      co_return false;
    }
    TLOG_DEBUG(kHostLog, "no direct path this round", log::field("session_id", in.session_id), log::field("round", round));
    co_await sleep(host().timings().retry_delays[static_cast<std::size_t>(retries)]);
    ++retries;
    co_return true;
  }
};

void send_probe(ControlDatagramSender& s, const Conn& conn, std::uint64_t t) {
  if (!conn) return;
  if (auto bytes = send_path_message(s, proto::HostDatagram{proto::HostDatagram::Probe{t}}))
    (void)conn->send_datagram(*bytes);
}

void log_switch(std::uint64_t session_id, const MediaSwitch& sw) {
  // A path without enough samples has no figure, and its field is left out.
  auto say = [&](const auto&... figures) {
    TLOG_INFO(kHostLog, "video and audio switch paths", log::field("session_id", session_id),
              log::field("to", to_string(sw.to)), log::field("lost", sw.lost), figures...);
  };
  if (sw.relay_ms && sw.direct_ms) say(log::field("relay_ms", *sw.relay_ms), log::field("direct_ms", *sw.direct_ms));
  else if (sw.relay_ms) say(log::field("relay_ms", *sw.relay_ms));
  else if (sw.direct_ms) say(log::field("direct_ms", *sw.direct_ms));
  else say();
}

// Probes both paths and moves media between them until the direct path ends.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by the task that owns `in`
asio::awaitable<void> probe_and_choose(HostDirectInputs& in, rt::OneShotReceiver<quic::QuicError> closed_rx) {
  PathChoice choice;
  auto apply = [&](const MediaSwitch& sw) {
    log_switch(in.session_id, sw);
    in.switch_media(sw.to == MediaPath::Direct, sw.lost);
  };
  auto& failure = in.paths->failure();
  std::uint64_t failure_seen = failure.version();
  auto next_tick = std::chrono::steady_clock::now();
  rt::Select sel;
  auto tick = sel.add_deadline([&] { return next_tick; });
  auto echo = sel.add_receiver(in.echoes);
  auto failed = sel.add_changes(failure, failure_seen);
  auto closed = sel.add_receiver(closed_rx);
  for (;;) {
    auto i = co_await sel.next();
    auto now = std::chrono::steady_clock::now();
    if (i == tick) {
      (void)sel.take<bool>(tick);
      auto t = probe_clock_us();
      send_probe(*in.datagrams, in.paths->relay(), t);
      send_probe(*in.datagrams, in.paths->current_path(), t);
      if (auto sw = choice.tick(now)) apply(*sw);
      // Ticks missed while busy are skipped, not made up.
      next_tick += in.host->timings().probe_period;
      if (next_tick < now) next_tick = now + in.host->timings().probe_period;
    } else if (i == echo) {
      auto e = sel.take<std::optional<EchoIn>>(echo);
      if (!e) co_return;  // the reader has ended
      choice.echo(e->path, echo_rtt_ms(probe_clock_us(), e->t), now);
    } else if (i == failed) {
      failure_seen = sel.take<rt::Watch<std::uint64_t>::Snapshot>(failed).version;
      apply(choice.write_failed(now));
    } else if (i == closed) {
      auto why = sel.take<std::optional<quic::QuicError>>(closed);
      TLOG_INFO(kHostLog, "direct path closed: {}", why ? why->to_string() : std::string("ended"),
                log::field("session_id", in.session_id));
      co_return;
    }
  }
}

// Installs the winner as the session's direct path and runs it until it ends. False when the
// host's lane couldn't be opened (a failed round).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by the task that owns `in`
asio::awaitable<bool> run_direct_path(HostDirectInputs& in, Winner w) {
  TLOG_INFO(kHostLog, "direct path established", log::field("session_id", in.session_id),
            log::field("peer", w.conn->remote_address().to_string()));
  rt::TaskSet tasks(co_await asio::this_coro::executor);
  if (auto lanes = in.lanes.lock())
    tasks.spawn(accept_lanes(w.conn, in.session_id, std::move(*lanes), std::move(w.first)), "direct lanes");
  auto lane = co_await open_lane(*w.conn, in.session_id, LaneKind::Control, in.host->timings().lane_timeout);
  if (!lane) {
    TLOG_WARN(kHostLog, "can't open the direct lanes: {}", lane.error().to_string(), log::field("session_id", in.session_id));
    w.conn->close(0, "lanes");
    co_await tasks.shutdown();
    co_return false;
  }
  tasks.spawn(path_writer(in.paths->set_direct_path(w.conn, std::move(*lane))), "direct writer");
  {
    // Also when the session aborts this task: the registry lets go and the peer learns of it.
    struct Installed {
      PathRegistry& paths;
      Conn conn;
      ~Installed() {
        paths.clear_direct_path();
        conn->close(0, "closed");
      }
    } installed{*in.paths, w.conn};
    // The connection's end is awaited once here rather than by the probing loop's select, which
    // would cancel that wait each time a probe or an echo came first.
    rt::OneShot<quic::QuicError> closed;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the closure until the task ends
    tasks.spawn([conn = w.conn, tx = std::move(closed.sender)]() mutable -> asio::awaitable<void> {
      tx.send(co_await conn->closed());
    }, "direct path end");
    co_await probe_and_choose(in, std::move(closed.receiver));
    if (in.paths->direct_connection()) in.switch_media(false, true);
  }
  co_await tasks.shutdown();
  co_return true;
}

}  // namespace

asio::awaitable<void> host_direct_path(HostDirectInputs in) {
  for (auto seen = in.started->version(); !in.started->get();) seen = (co_await in.started->changed(seen)).version;
  Round r{in};
  for (;;) {
    ++r.round;
    auto relay_remote = in.host->relay()->remote_address();
    auto ours = discover_local_addrs(r.local(), relay_remote, in.observed, in.host->probes());
    TLOG_DEBUG(kHostLog, "offering a direct path", log::field("session_id", in.session_id), log::field("round", r.round),
               log::field("ours", addr_list(ours)));
    std::optional<Winner> winner;
    {
      auto waiting = in.host->take_waiting();
      if (!in.send_offer(proto::DirectOffer{r.round, ours, in.host->fingerprint()})) co_return;
      if (auto answer = co_await r.answer()) winner = co_await r.connect(*answer);
    }
    if (winner && co_await run_direct_path(in, std::move(*winner))) {
      r.retries = 0;
      co_await sleep(in.host->timings().after_close);
      continue;
    }
    if (!co_await r.failed()) co_return;
  }
}

}  // namespace tessary::link
