/*
 * Connects to the relay over QUIC and completes the opening hello. connect_server resolves the
 * name and orders the addresses; connect_server_to then runs staggered attempts as tasks that
 * report to one event channel, where timer ticks arrive too. The first attempt to succeed wins and
 * the rest are closed through their slots. On the winning connection the control stream carries
 * the hello out and the relay's answer back, and a certificate seen for the first time is
 * remembered only after that answer decodes.
 */
#include "link/transport/relay_connection.h"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/transport/stream_io.h"
#include "link/transport/udp.h"
#include "proto/frame.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* kRelayConnectionLog = "tessary_link::transport";

std::string addr_text(const quic::Address& a) { return a.to_string(); }

// Endpoint and socket travel with the connection so that the finished RelayConnection can own all
// three.
struct AttemptOk {
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<PunchSocket> socket;
  std::shared_ptr<quic::Connection> connection;
  Fingerprint fingerprint{};
};

// Lets the caller end an attempt from outside: closing its endpoint fails its handshake.
struct AttemptSlot {
  std::mutex mu;
  bool cancelled = false;
  std::shared_ptr<quic::Endpoint> endpoint;

  // Shares its lock with the point where make_endpoint publishes the endpoint. Whichever comes
  // first, the attempt ends: either the endpoint is here to be closed, or make_endpoint finds
  // `cancelled` set and closes it itself.
  void cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    if (endpoint) endpoint->close();
  }
};

// One attempt at one address, on a socket and endpoint of its own, so that cancelling it can't
// disturb the others. The endpoint is published in `slot` before connecting, because closing it is
// how a handshake under way is stopped.
asio::awaitable<Result<AttemptOk>> make_endpoint(asio::any_io_executor ex, quic::Address to, std::string server_name,
                                                 std::optional<Fingerprint> pin,
                                                 std::shared_ptr<std::atomic<bool>> mismatch,
                                                 std::shared_ptr<AttemptSlot> slot) {
  auto seen = std::make_shared<SeenCertificate>();
  auto socket = bind_punch_socket(to.ip.v6);
  if (!socket) co_return fail(std::move(socket.error()).context("can't create a UDP socket"));
  auto endpoint = quic::Endpoint::create(ex, *socket);
  if (!endpoint) co_return fail(std::move(endpoint.error()).context("can't create a QUIC endpoint"));
  {
    std::lock_guard lock(slot->mu);
    if (slot->cancelled) {
      (*endpoint)->close();
      co_return fail("cancelled");
    }
    slot->endpoint = *endpoint;
  }
  quic::ClientConfig config;
  config.server_name = server_name;
  config.alpn = {kRelayAlpn};
  config.verify = pinned_verifier(seen, pin);
  config.transport = relay_transport_config();
  auto conn = co_await (*endpoint)->connect(to, std::move(config));
  // The flag is shared by all attempts and isn't cleared here, so one mismatch stays visible even
  // if another address fails later for a different reason.
  if (seen->mismatch()) mismatch->store(true);
  if (!conn) {
    // A refused certificate would otherwise surface as a general handshake error; the mismatch is
    // named instead.
    Error cause = seen->mismatch() ? Error("server certificate fingerprint mismatch") : conn.error().to_error();
    co_return fail(std::move(cause).context(fmt::format("can't connect to {}", addr_text(to))));
  }
  // The verifier stores the fingerprint during the handshake, so an empty value means it never
  // ran.
  auto fp = seen->fingerprint();
  if (!fp) {
    (*conn)->close(0, "");
    co_return failf("{} didn't present a certificate", addr_text(to));
  }
  co_return AttemptOk{*endpoint, *socket, *conn, *fp};
}

struct AttemptDone {
  std::size_t index = 0;
  std::optional<Result<AttemptOk>> result;  // none: the task itself failed
  std::string failure;
};
struct Tick {
  // The value of tick_generation when the timer was armed; a tick with an older value is ignored.
  std::uint64_t generation = 0;
};
using Event = std::variant<AttemptDone, Tick>;
using EventChannel = rt::Channel<Event>;

// One attempt as a task: its outcome, or why the task itself failed, goes to `events`. The
// endpoint runs on `ex`, the connection's executor, not on the attempt's strand.
asio::awaitable<void> run_attempt(std::shared_ptr<EventChannel> events, std::size_t index,
                                  asio::any_io_executor ex, quic::Address to,
                                  std::string server_name, std::optional<Fingerprint> pin,
                                  std::shared_ptr<std::atomic<bool>> mismatch, std::shared_ptr<AttemptSlot> slot) {
  AttemptDone done{index, std::nullopt, {}};
  try {
    done.result = co_await make_endpoint(std::move(ex), to, std::move(server_name), pin, std::move(mismatch), std::move(slot));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the caller has gone
    done.failure = e.what();
  } catch (const std::exception& e) {
    done.failure = e.what();
  }
  // Each attempt sends at most one event, and the channel has room for one per candidate and four
  // more.
  events->try_send(Event{std::move(done)});
}

// Leaves `problem` empty, so connect_problem reports serverUnreachable with this text unless a
// mismatch was seen.
std::unexpected<ConnectFailure> failure(Error e) { return std::unexpected(ConnectFailure{std::move(e), std::nullopt}); }

}  // namespace

void SeenCertificate::saw(const Fingerprint& fp) {
  std::lock_guard lock(mu_);
  fp_ = fp;
}

std::optional<Fingerprint> SeenCertificate::fingerprint() const {
  std::lock_guard lock(mu_);
  return fp_;
}

// The fingerprint is recorded before it is judged, so it is known for a refused certificate too.
// The closure shares ownership of `seen` and can therefore outlive the attempt that made it.
quic::CertificateCheck pinned_verifier(std::shared_ptr<SeenCertificate> seen, std::optional<Fingerprint> pin) {
  return [seen = std::move(seen), pin](const quic::PeerCertificate& cert) {
    seen->saw(cert.fingerprint);
    if (!pin || *pin == cert.fingerprint) return true;
    seen->set_mismatch();
    return false;
  };
}

quic::TransportSettings relay_transport_config() {
  quic::TransportSettings t;
  t.idle_timeout = std::chrono::milliseconds(10000);
  // Well under the 10 s idle timeout, so a few lost keep-alives in a row don't end a quiet
  // connection.
  t.keep_alive = std::chrono::milliseconds(2000);
  t.initial_rtt = std::chrono::milliseconds(333);
  // The relay may open no bidirectional streams; the control stream is opened from this side.
  t.max_streams_bidi = 0;
  t.max_streams_uni = 256;
  t.stream_window = 16u << 20;
  // 64 MiB, enough for four streams with full 16 MiB windows.
  t.connection_window = 64u << 20;
  t.send_window = 64u << 20;
  t.datagram_recv_buffer = 1250000;
  t.datagram_send_buffer = 65536;
  t.congestion = quic::CongestionControl::bbr;
  t.max_udp_payload = 1452;
  t.mtu_discovery = true;
  return t;
}

// Starts from the relay settings, so a change there also reaches direct paths unless it is
// overridden here.
quic::TransportSettings quic_transport_config() {
  quic::TransportSettings t = relay_transport_config();
  t.keep_alive = std::chrono::milliseconds(1000);
  t.initial_rtt = std::chrono::milliseconds(100);
  t.max_streams_uni = 16;
  return t;
}

// The mismatch comes first because the error that ended the race may belong to another address,
// such as a timeout, and would hide it.
proto::Problem connect_problem(const ConnectFailure& f, bool mismatch) {
  if (mismatch) return proto::Problem::of(proto::ProblemKind::CertMismatch);
  if (f.problem) return *f.problem;
  return proto::Problem::server_unreachable(f.error.to_string());
}

// Cuts at the last colon, since an IPv6 address contains colons itself: "[2001:db8::1]:443" gives
// "2001:db8::1", which parses as an address and becomes "tessary", while "relay.example:443" gives
// "relay.example".
std::string relay_server_name(std::string_view server) {
  auto colon = server.rfind(':');
  std::string_view host = colon == std::string_view::npos ? server : server.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return proto::IpAddr::parse(host) ? std::string(kAddressServerName) : std::string(host);
}

// For v6a, v6b, v6a, v4a the repeat is dropped and the result is v6a, v4a, v6b. Alternating means
// that a family without a working route costs one stagger before the other is tried.
std::vector<quic::Address> order_relay_candidates(const std::vector<quic::Address>& resolved) {
  std::vector<quic::Address> unique;
  for (const auto& a : resolved)
    if (std::find(unique.begin(), unique.end(), a) == unique.end())
      unique.push_back(a);
  // front() below needs at least one element.
  if (unique.empty()) return unique;
  bool first_v6 = unique.front().ip.v6;
  std::vector<quic::Address> same, other, out;
  for (const auto& a : unique) (a.ip.v6 == first_v6 ? same : other).push_back(a);
  // Runs to the longer list's length, so once the shorter family is used up the rest follow in
  // order.
  for (std::size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

asio::awaitable<std::expected<RelayConnection, ConnectFailure>> connect_server(
    Role role, RelaySettings settings, std::shared_ptr<std::atomic<bool>> mismatch, proto::Bytes first_message,
    RelayTimers timers) {
  auto ex = co_await asio::this_coro::executor;
  const std::string& server = settings.server;

  // Resolution runs on the resolver's own thread, not on the runtime's workers.
  auto colon = server.rfind(':');
  if (colon == std::string::npos)
    co_return failure(Error("missing port in address").context(fmt::format("can't resolve {}", server)));
  std::string host = server.substr(0, colon);
  // The resolver wants an IPv6 address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::ip::udp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(host, server.substr(colon + 1), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return failure(Error(rec.message()).context(fmt::format("can't resolve {}", server)));
  std::vector<quic::Address> resolved;
  for (const auto& e : results) {
    auto ep = e.endpoint();
    // Results that don't convert are skipped; if none is left, connect_server_to reports that
    // there is no usable address.
    if (auto a = quic::Address::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()))) resolved.push_back(*a);
  }
  // `server` refers into `settings`, so it must not be read after this move.
  co_return co_await connect_server_to(role, std::move(settings), order_relay_candidates(resolved),
                                       std::move(mismatch), std::move(first_message), timers);
}

// Runs in two stages: the race, which ends with one connection in `won`, and the hello on that
// connection. `timers.overall` limits the race alone; the wait for the relay's answer has its own
// limit.
asio::awaitable<std::expected<RelayConnection, ConnectFailure>> connect_server_to(
    Role role, RelaySettings settings, std::vector<quic::Address> candidates,
    std::shared_ptr<std::atomic<bool>> mismatch, proto::Bytes first_message, RelayTimers timers) {
  auto ex = co_await asio::this_coro::executor;
  const std::string& server = settings.server;
  std::string server_name = relay_server_name(server);
  if (candidates.empty()) co_return failure(Error(fmt::format("{} has no usable IP address", server)));

  std::optional<Fingerprint> pin;
  bool first_use_unknown = false;
  switch (settings.trust.kind) {
    case CertTrust::Kind::Fixed:
      pin = settings.trust.fixed;
      break;
    case CertTrust::Kind::Refused:
      // The pin has to be set here: an empty one would make the verifier accept whatever
      // certificate is presented.
      pin = Fingerprint{};  // matches no certificate
      break;
    case CertTrust::Kind::FirstUse:
      if (settings.trust.store) pin = settings.trust.store->lookup(server);
      // Without a store, or without an entry for this server, the pin stays empty and the
      // certificate is accepted on first use.
      first_use_unknown = !pin;
      break;
  }

  // Attempts and timer ticks arrive on one channel, so no result can be lost between them.
  auto events = std::make_shared<EventChannel>(candidates.size() + 4);
  // Attempts still running when this returns are cancelled with the set.
  rt::TaskSet attempts(ex);
  // Slot i belongs to candidate i, because start_attempt adds one slot each time it advances
  // `next`.
  std::vector<std::shared_ptr<AttemptSlot>> slots;
  std::size_t next = 0, running = 0;
  // Callers must make sure that `next` is below candidates.size(), as the index isn't checked
  // here.
  auto start_attempt = [&] {
    auto slot = std::make_shared<AttemptSlot>();
    slots.push_back(slot);
    std::size_t index = next++;
    ++running;
    // If the task can't be started, an event is sent in its place, so the loop below still hears
    // about this attempt.
    if (!attempts.spawn(run_attempt(events, index, ex, candidates[index], server_name, pin, mismatch, slot),
                        "relay connection attempt"))
      events->try_send(Event{AttemptDone{index, std::nullopt, "cancelled"}});
  };
  asio::steady_timer timer(ex);
  std::uint64_t tick_generation = 0;
  auto arm = [&](Clock::time_point at) {
    // Re-arming cancels the pending wait, but a tick already in the channel can't be taken back;
    // the new generation marks it as stale.
    timer.expires_at(at);
    std::uint64_t g = ++tick_generation;
    timer.async_wait([events, g](boost::system::error_code ec) {
      if (!ec) events->try_send(Event{Tick{g}});
    });
  };
  // An empty `keep` equals no index, so every slot is cancelled.
  auto cancel_except = [&](std::optional<std::size_t> keep) {
    timer.cancel();
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (i != keep) slots[i]->cancel();
  };

  // With three silent addresses and the default timers, attempts start at 0, 250 and 500 ms, and
  // the race is given up at 8000 ms.
  const auto deadline = Clock::now() + timers.overall;
  auto stagger_at = Clock::now() + timers.stagger;
  // One timer serves both purposes: the earlier of stagger and deadline while addresses remain,
  // then the deadline alone.
  auto rearm = [&] { arm(next < candidates.size() ? std::min(deadline, stagger_at) : deadline); };
  start_attempt();
  rearm();
  std::optional<Error> last_error;
  std::optional<AttemptOk> won;
  std::size_t won_index = 0;
  while (!won) {
    auto got = co_await events->recv();
    if (!got) {
      cancel_except(std::nullopt);
      co_return failure(Error("connection attempt failed"));
    }
    Event& event = *got;
    if (auto* tick = std::get_if<Tick>(&event)) {
      if (tick->generation != tick_generation) continue;  // a timer since re-armed
      // The timer doesn't say which of its two purposes it fired for, so the clock decides, with
      // the deadline first.
      if (Clock::now() >= deadline) {
        cancel_except(std::nullopt);
        // A real error from an earlier attempt tells the user more than the timeout does.
        co_return failure(last_error ? std::move(*last_error)
                                     : Error(fmt::format("timed out connecting to {}", server)));
      }
      if (next < candidates.size()) {
        start_attempt();
        stagger_at = Clock::now() + timers.stagger;
      }
      rearm();
      continue;
    }
    auto& done = std::get<AttemptDone>(event);
    --running;
    // A task that threw or couldn't start ends the whole race, unlike an ordinary failed connect,
    // which moves on to the next address.
    if (!done.result) {
      cancel_except(std::nullopt);
      co_return failure(Error(fmt::format("connection attempt failed: {}", done.failure)));
    }
    if (*done.result) {
      won = std::move(**done.result);
      won_index = done.index;
      break;
    }
    last_error = std::move(done.result->error());
    // A failure starts the next address at once and restarts the stagger: after a failure at 40 ms
    // the second attempt starts then, and the third at 290 ms unless another failure comes sooner.
    if (next < candidates.size()) {
      start_attempt();
      stagger_at = Clock::now() + timers.stagger;
      rearm();
    } else if (running == 0) {
      // Reached when no address is left and no attempt is running. While others still run, the
      // loop keeps waiting for them.
      cancel_except(std::nullopt);
      co_return failure(std::move(*last_error));
    }
  }
  // The winner's slot is spared because its connection runs on that endpoint.
  cancel_except(won_index);

  // The hello: ClientHello and the caller's first message in one write, then one frame back.
  auto bi = co_await won->connection->open_bi();
  if (!bi) co_return failure(bi.error().to_error());
  proto::ClientHello ch;
  ch.role = static_cast<std::uint8_t>(role);
  ch.name = settings.name;
  ch.os = settings.os;
  ch.features = kClientFeatures;
  proto::Bytes out = proto::encode_client_hello(ch);
  out.insert(out.end(), first_message.begin(), first_message.end());
  if (auto w = co_await bi->send->write(out); !w) co_return failure(w.error().to_error());

  auto answer = co_await rt::with_timeout(timers.hello, read_frame(*bi->recv, proto::kRelayFrameMax));
  // Three layers are unwrapped in turn: the timeout, a read error, and a stream that ended without
  // a frame.
  if (!answer) co_return failure(Error("server handshake timed out"));
  if (!*answer) co_return failure(answer->error().to_error());
  if (!**answer) co_return failure(Error("the server closed the connection during the handshake"));
  auto hello = proto::decode_server_hello(***answer);
  if (!hello) co_return failure(Error(hello.error().to_string()).context("unexpected answer from the server"));

  // Remembered before the version check: the relay did answer with this certificate.
  if (first_use_unknown && settings.trust.store) {
    std::string fp = fingerprint_hex(won->fingerprint);
    TLOG_INFO(kRelayConnectionLog, "first connection to this server, remembering its certificate", log::field("server", server),
              log::field("fingerprint", fp));
    // Comes after the answer has decoded, so an endpoint that doesn't speak this protocol isn't
    // remembered as the relay.
    settings.trust.store->remember(server, won->fingerprint);
  }

  if (!hello->chosen) {
    // Reports the end of the relay's range nearest to ours. If we spoke 5, a relay offering 2 to 3
    // would be reported as 3, and one offering 7 to 9 as 7.
    std::uint16_t theirs = hello->max < kRelayVersion ? hello->max : hello->min;
    co_return std::unexpected(ConnectFailure{Error("incompatible server"), proto::Problem::incompatible(theirs, kRelayVersion)});
  }
  // The relay's choice is checked as well, since it could name a version that we never offered.
  if (*hello->chosen != kRelayVersion) {
    std::string chosen = std::to_string(*hello->chosen);
    co_return failure(Error(fmt::format("the server chose signal version {}, which we can't speak", chosen)));
  }
  RelayConnection rc;
  rc.connection = std::move(won->connection);
  rc.endpoint = std::move(won->endpoint);
  rc.socket = std::move(won->socket);
  rc.send = std::move(bi->send);
  rc.recv = std::move(bi->recv);
  rc.features = hello->features & kClientFeatures;
  // Bit 0 survives the mask above because kClientFeatures contains it; dropping it there would
  // disable this second way of asking for a login.
  rc.login_required = hello->login_required || (rc.features & 1) != 0;
  rc.version = kRelayVersion;
  co_return rc;
}

}  // namespace tessary::link
