// Whom tessary-relay closes to make room for newcomers, when the connections of an address past its
// request budget keep within their own shares, beside one honest session moving about 2 MB/s from
// 127.0.0.1. Its cases:
//
//   console [requests] [seconds]   (defaults: 10 40)
//     150 flooders from 127.0.0.2 ask three logins, then one every 5 s (within their shares),
//     while 100 churners from there open, ask four and leave, a second later again, for 4 s: the
//     address is past its budget and nobody who stays asked beyond a share. 4 s later a console
//     from 127.0.0.2 meets its host there and asks `requests` logins at once; once they are
//     answered, 880 idle controllers from 127.0.1.1-4 bring the relay past its share. Reports when the console's session was closed, if
//     it was, and how many flooders stay.
//   sessions
//     200 flooders and 50 churners from 127.0.0.2 as above; from 127.0.0.3 and 127.0.0.4, 80
//     paired sessions each (160 connections that carry sessions and asked within their shares),
//     then 90 churners each for 6 s, so that those two addresses are past their budgets as well;
//     then, every churner gone, 480 idle newcomers from 127.0.1.1-3. Reports the newcomers let in and refused, and the flooders
//     closed.
//
//   pairs
//     A stranger pairs his own hosts and controllers: 127 pairs from each of 127.0.0.2-5 (1,016
//     connections carrying sessions, each of which asked one request), after an honest console
//     from 127.0.0.7 met its host. Then 100 idle newcomers from 127.0.1.1, a fresh pair from
//     127.0.0.6, and the honest console reconnecting to its host. Reports who got in, and whose
//     connections the relay closed.
//
//   office6 [56|48] [per-address]
//     IPv6, in a network namespace of the bench's own (below): the relay listens on
//     [2001:db8:1::1]. An office of 20 sessions from 2001:db8:1::/64 (40 connections of the
//     program's own client, their source the relay's own /64), each lane carrying 10 KB/s; then a
//     stranger's 960 idle controllers, 4 from each of 240 /64s: 2001:db8:0:N::1 for N of 0-ef, one
//     /56 ("56", the default), or 2001:db8:0:S0K::1 for S of 0-3b and K of 0-3, 60 /56s of one /48
//     ("48"). Reports the office's connections and sessions closed within 5 s of the stranger's
//     first connection and still open 20 s after it, and the stranger's connections let in. No
//     honest session from 127.0.0.1 in this case: the relay listens on IPv6 alone. `per-address`
//     is the relay's --max-per-address: a cap that lets the stranger's site reach every place
//     shows how the places alone are shared out.
//     The namespace (as root; `ip netns del tsy-office6` when done):
//       ip netns add tsy-office6
//       ip -n tsy-office6 link set lo up
//       ip -n tsy-office6 link add v0 type veth peer name v1
//       ip -n tsy-office6 link set v0 up && ip -n tsy-office6 link set v1 up
//       ip -n tsy-office6 -6 addr add 2001:db8:1::1/64 dev v0 nodad
//       for n in $(seq 0 239); do ip -n tsy-office6 -6 addr add 2001:db8:0:$(printf %x $n)::1/64 dev v0 nodad; done
//         (for 48: the network $(printf %x $(( n / 4 * 256 + n % 4 ))) in place of $(printf %x $n))
//       ip netns exec tsy-office6 bench_relay_room office6 56
//
// The relay's lines on stderr say what each check closed and needed.
//   TESSARY_BENCH_RELAY: another build of tessary-relay to measure (the default is this build's).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/timeout.h"
#include "link/transport/stream_io.h"
#include "bench/relay/measured_relay.h"
#include "tests/relay/io.h"
#include "tests/relay/moving_lane.h"
#include "tests/relay/raw_pair.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"
#include "tests/relay/request_flood.h"
#include "tests/relay/session_pair.h"

namespace {

using namespace tessary;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Clients of one address that keep within their shares: three requests, then one every 5 s.
testing::FloodOptions within_share(std::size_t clients, int address) {
  return {.clients = clients,
          .addresses = 1,
          .first_address = address,
          .read_answers = true,
          .reconnect = false,
          .request = [](std::size_t, std::size_t n) { return testing::logins(n == 0 ? 3 : 1); },
          .period = 5000ms};
}

// Clients of one address that open, ask four requests and leave, again a second later.
testing::FloodOptions churners(std::size_t clients, int address) {
  return {.clients = clients,
          .addresses = 1,
          .first_address = address,
          .read_answers = true,
          .request = [](std::size_t, std::size_t) { return testing::logins(4); },
          .period = 300ms,
          .writes = 1};
}

using testing::drain_from_now;

// Why a relay that shares its places out by address closes a connection to make room.
constexpr const char* kGaveUpItsPlace = "too many connections from this address";
using Pair = testing::RawPair;

// Idle controllers from 127.0.1.1 on, `each` from each of `addresses`: let in, or refused (by the
// endpoint, or by the relay just after).
struct Idle {
  std::vector<std::shared_ptr<link::quic::Endpoint>> endpoints;
  std::vector<testing::RawClient> clients;
  std::size_t refused_at_once = 0;

  Idle(testing::Io& io, std::uint16_t port, int addresses, std::size_t each) {
    for (int a = 1; a <= addresses; ++a) {
      const std::string ip = "127.0.1." + std::to_string(a);
      endpoints.push_back(testing::loopback_endpoint(io.ex(), ip.c_str()));
      for (std::size_t i = 0; i < each; ++i) {
        auto c = io.run(testing::raw_client_on(endpoints.back(), port, link::Role::Controller, "idle",
                                               link::relay_transport_config()));
        if (c)
          clients.push_back(std::move(*c));
        else
          ++refused_at_once;
      }
    }
  }
  ~Idle() {
    for (auto& c : clients) c.conn->close(0, "");
    for (auto& e : endpoints) e->close();
  }
  std::size_t closed_for(const std::string& reason) const {
    std::size_t n = 0;
    for (const auto& c : clients) {
      auto why = c.conn->close_reason();
      n += why && why->reason == reason;
    }
    return n;
  }
};

int console_case(testing::Io& io, testing::RelayProcess& relay, testing::MovingLane& honest, std::size_t requests,
                 int seconds) {
  testing::RequestFlood flooders(relay.port(), within_share(150, 2));
  testing::RequestFlood churn(relay.port(), churners(100, 2));
  if (!flooders.started(60s) || !churn.started(60s)) return std::printf("the flood didn't start\n"), 1;
  // The address past its budget; the churners then leave for good, and the address stays past it
  // while it refills (about 30 s beside the flooders).
  std::this_thread::sleep_for(4s);
  churn.stop();
  std::this_thread::sleep_for(4s);
  auto endpoint = testing::loopback_endpoint(io.ex(), "127.0.0.2");
  auto pair = testing::raw_pair(io, endpoint, relay.port());
  if (!pair) return std::printf("the console didn't meet its host\n"), 1;
  const auto met = Clock::now();
  drain_from_now(io, pair->host);
  if (requests > 0) {
    // Each answered: the relay has read and counted them all.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    const bool answered = io.run([&]() -> boost::asio::awaitable<bool> {
      if (!co_await pair->controller.control.send->write(testing::logins(requests))) co_return false;
      for (std::size_t i = 0; i < requests; ++i)
        if (!co_await testing::next_message(*pair->controller.control.recv)) co_return false;
      co_return true;
    }());
    if (!answered) std::printf("the console's requests weren't all answered\n");
  }
  const double asked_s = std::chrono::duration<double>(Clock::now() - met).count();
  drain_from_now(io, pair->controller);
  Idle idle(io, relay.port(), 4, 220);
  const double filled_s = std::chrono::duration<double>(Clock::now() - met).count();

  std::optional<double> closed_s;
  std::string why;
  std::vector<double> by_second;
  while (Clock::now() - met < std::chrono::seconds(seconds)) {
    by_second.push_back(bench::rate_mb_s(honest, 1000ms));
    for (auto* c : {&pair->host, &pair->controller})
      if (auto r = c->conn->close_reason(); r && !closed_s) {
        closed_s = std::chrono::duration<double>(Clock::now() - met).count();
        why = r->reason;
      }
  }
  const std::size_t flooders_gone = flooders.closed() + flooders.refused();
  // Closed to make room: by a relay that names askers of addresses past their budgets, or by one
  // that shares the places out by address.
  const std::size_t idle_gone = idle.closed_for("too many requests") + idle.closed_for(kGaveUpItsPlace);
  flooders.stop();
  const bool finished = honest.finish();
  std::printf("busy console from the flooders' address, %zu requests at once after meeting, answered in %.1f s; the "
              "relay at its share %.1f s after meeting (%zu idle controllers in, %zu refused)\n",
              requests, asked_s, filled_s, idle.clients.size(), idle.refused_at_once);
  if (closed_s)
    std::printf("console's session: closed \"%s\" %.1f s after meeting\n", why.c_str(), *closed_s);
  else
    std::printf("console's session: kept %d of %d s\n", seconds, seconds);
  std::printf("flooders staying: %zu of 150; idle controllers closed: %zu\n",
              150 - std::min<std::size_t>(150, flooders_gone), idle_gone);
  std::printf("honest lane, each second (MB/s):");
  for (double r : by_second) std::printf(" %.2f", r);
  std::printf("\nhonest lane finished: %s\n", finished ? "yes" : "no");
  pair->host.conn->close(0, "");
  pair->controller.conn->close(0, "");
  endpoint->close();
  return 0;
}

int sessions_case(testing::Io& io, testing::RelayProcess& relay, testing::MovingLane& honest) {
  testing::RequestFlood flooders(relay.port(), within_share(200, 2));
  testing::RequestFlood churn_a(relay.port(), churners(50, 2));
  if (!flooders.started(60s) || !churn_a.started(60s)) return std::printf("the flood didn't start\n"), 1;
  std::this_thread::sleep_for(3s);
  std::vector<std::shared_ptr<link::quic::Endpoint>> endpoints;
  std::vector<Pair> pairs;
  for (const char* ip : {"127.0.0.3", "127.0.0.4"}) {
    endpoints.push_back(testing::loopback_endpoint(io.ex(), ip));
    for (auto& p : testing::draining_pairs(io, endpoints.back(), relay.port(), 80)) pairs.push_back(std::move(p));
  }
  testing::RequestFlood churn_b(relay.port(), churners(90, 3));
  testing::RequestFlood churn_c(relay.port(), churners(90, 4));
  if (!churn_b.started(60s) || !churn_c.started(60s)) return std::printf("the churn didn't start\n"), 1;
  // Those addresses past their budgets too; the churners then leave for good, and the addresses
  // stay past them while they refill.
  std::this_thread::sleep_for(6s);
  churn_a.stop();
  churn_b.stop();
  churn_c.stop();
  Idle idle(io, relay.port(), 3, 160);
  std::this_thread::sleep_for(3s);  // the relay's answers to the last of them
  const std::size_t refused = idle.refused_at_once + idle.closed_for("too many connections");
  const std::size_t pairs_closed = static_cast<std::size_t>(std::count_if(pairs.begin(), pairs.end(), [](const Pair& p) {
    return p.host.conn->close_reason() || p.controller.conn->close_reason();
  }));
  const double lane = bench::rate_mb_s(honest, 2000ms);
  const std::size_t flooders_closed = flooders.closed_for("too many requests") + flooders.closed_for(kGaveUpItsPlace);
  flooders.stop();
  const bool finished = honest.finish();
  std::printf("200 flooders within their shares behind a past address, two addresses of 160 session connections "
              "past theirs (%zu pairs met)\n",
              pairs.size());
  std::printf("idle newcomers: %zu of 480 let in, %zu refused; flooders closed to make room: %zu of 200; "
              "sessions closed: %zu\n",
              480 - refused, refused, flooders_closed, pairs_closed);
  std::printf("honest lane: %.2f MB/s at the end; finished: %s\n", lane, finished ? "yes" : "no");
  for (auto& p : pairs) {
    p.host.conn->close(0, "");
    p.controller.conn->close(0, "");
  }
  for (auto& e : endpoints) e->close();
  return 0;
}

int pairs_case(testing::Io& io, testing::RelayProcess& relay, testing::MovingLane& honest) {
  auto console_endpoint = testing::loopback_endpoint(io.ex(), "127.0.0.7");
  auto console = testing::raw_pair(io, console_endpoint, relay.port());
  if (!console) return std::printf("the honest console didn't meet its host\n"), 1;
  drain_from_now(io, console->host);
  drain_from_now(io, console->controller);
  const auto t0 = Clock::now();
  std::vector<std::shared_ptr<link::quic::Endpoint>> endpoints;
  std::vector<std::vector<Pair>> stranger;  // by address
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    endpoints.push_back(testing::loopback_endpoint(io.ex(), ip));
    stranger.push_back(testing::draining_pairs(io, endpoints.back(), relay.port(), 127));
  }
  const double setup_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(1s);  // a few of the relay's checks
  std::size_t met = 0, stranger_closed_before = 0;
  for (const auto& pairs : stranger) {
    met += pairs.size();
    stranger_closed_before += testing::closed_of(pairs);
  }

  Idle idle(io, relay.port(), 1, 100);
  std::this_thread::sleep_for(1s);  // the relay's answers to the last of them
  const std::size_t refused = idle.refused_at_once + idle.closed_for("too many connections");
  auto fresh_endpoint = testing::loopback_endpoint(io.ex(), "127.0.0.6");
  const auto fresh_at = Clock::now();
  auto fresh = testing::raw_pair(io, fresh_endpoint, relay.port());
  const double fresh_ms = std::chrono::duration<double, std::milli>(Clock::now() - fresh_at).count();
  console->controller.conn->close(0, "");
  std::this_thread::sleep_for(200ms);
  const auto again_at = Clock::now();
  auto again = testing::console_meets(io, console_endpoint, relay.port(), console->code);
  const bool met_again = again.has_value();
  const double again_ms = std::chrono::duration<double, std::milli>(Clock::now() - again_at).count();
  std::this_thread::sleep_for(1s);
  const double lane = bench::rate_mb_s(honest, 2000ms);
  std::size_t by_address[4] = {};
  for (std::size_t a = 0; a < 4; ++a) by_address[a] = testing::closed_of(stranger[a]);
  const bool honest_host_kept = !console->host.conn->close_reason();
  const bool fresh_kept = fresh && !fresh->host.conn->close_reason() && !fresh->controller.conn->close_reason();
  const bool finished = honest.finish();
  std::printf("stranger's pairs met: %zu of 508 (%zu connections) in %.1f s; closed before the newcomers: %zu\n",
              met, met * 2, setup_s, stranger_closed_before);
  std::printf("idle newcomers from a fifth address: %zu of 100 let in, %zu refused (idle closed since: %zu)\n",
              100 - refused, refused, idle.closed_for(kGaveUpItsPlace));
  std::printf("fresh pair from a sixth address: %s in %.0f ms%s\n", fresh ? "met" : "refused", fresh_ms,
              fresh ? (fresh_kept ? ", kept" : ", then closed") : "");
  std::printf("honest console reconnecting to its host: %s in %.0f ms; its host %s\n", met_again ? "met" : "refused",
              again_ms, honest_host_kept ? "kept" : "closed");
  std::printf("stranger's connections closed, by address 127.0.0.2-5: %zu %zu %zu %zu\n", by_address[0],
              by_address[1], by_address[2], by_address[3]);
  std::printf("honest lane: %.2f MB/s at the end; finished: %s\n", lane, finished ? "yes" : "no");
  for (auto& pairs : stranger)
    for (auto& p : pairs) {
      p.host.conn->close(0, "");
      p.controller.conn->close(0, "");
    }
  if (fresh) {
    fresh->host.conn->close(0, "");
    fresh->controller.conn->close(0, "");
  }
  if (again) again->conn->close(0, "");
  console->host.conn->close(0, "");
  for (auto& e : endpoints) e->close();
  fresh_endpoint->close();
  console_endpoint->close();
  return 0;
}

// The stranger's n-th /64 in the office6 case: 240 of one /56, or 4 in each of 60 /56s of one /48.
std::string stranger_network(int n, bool across_48) {
  char ip[64];
  std::snprintf(ip, sizeof ip, "2001:db8:0:%x::1", static_cast<unsigned>(across_48 ? (n / 4) * 256 + n % 4 : n));
  return ip;
}

int office6_case(bool across_48, const char* per_address) {
  constexpr std::size_t kSessions = 20;
  const proto::IpAddr relay_ip = *proto::IpAddr::parse("2001:db8:1::1");
  testing::Io io(4);
  std::vector<std::string> args;
  if (per_address) args = {"--max-per-address", per_address};
  testing::RelayProcess relay(args, "[2001:db8:1::1]:0", bench::relay_binary());
  struct Session {
    testing::SessionPair pair;
    std::unique_ptr<testing::PacedLane> lane;
    std::optional<double> closed_s;  // since the stranger's first connection
    bool open() { return !pair.host.conn().close_reason() && !pair.controller.conn().close_reason(); }
    std::size_t closed() {
      return std::size_t{pair.host.conn().close_reason().has_value()} +
             std::size_t{pair.controller.conn().close_reason().has_value()};
    }
  };
  std::vector<std::unique_ptr<Session>> office;
  for (std::size_t i = 0; i < kSessions; ++i) {
    auto s = std::make_unique<Session>();
    s->pair = testing::session_pair(io, relay, "office");
    s->lane = std::make_unique<testing::PacedLane>(io, s->pair.host.conn(), s->pair.controller.conn(),
                                                   s->pair.session, testing::Pace{1024, 100ms});
    office.push_back(std::move(s));
  }
  for (auto& s : office)
    if (!s->lane->moves(1024)) return std::printf("an office lane didn't move\n"), 1;
  std::vector<std::shared_ptr<link::quic::Endpoint>> endpoints;
  for (int n = 0; n < 240; ++n) {
    const std::string ip = stranger_network(n, across_48);
    endpoints.push_back(testing::loopback_endpoint(io.ex(), ip.c_str()));
    if (!endpoints.back()) return std::printf("can't bind %s: run in the namespace this bench describes\n", ip.c_str()), 1;
  }

  // Each office session's first close, looked for while the stranger comes and after.
  const auto t0 = Clock::now();
  const auto since_t0 = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  const auto look = [&] {
    for (auto& s : office)
      if (!s->closed_s && !s->open()) s->closed_s = since_t0();
  };
  std::vector<testing::RawClient> stranger;
  std::size_t refused_at_once = 0;
  for (int n = 0; n < 240; ++n) {
    for (int i = 0; i < 4; ++i) {
      auto c = io.run(testing::raw_client_on(endpoints[static_cast<std::size_t>(n)], relay.port(),
                                             link::Role::Controller, "idle", link::relay_transport_config(), {},
                                             relay_ip));
      if (c)
        stranger.push_back(std::move(*c));
      else
        ++refused_at_once;
    }
    look();
  }
  const double arrived_s = since_t0();
  std::size_t closed_5s = 0, sessions_5s = 0;
  bool counted_5s = false;
  const auto count_5s = [&] {
    for (auto& s : office) {
      closed_5s += s->closed();
      sessions_5s += !s->open();
    }
    counted_5s = true;
  };
  while (since_t0() < 20) {
    look();
    if (!counted_5s && since_t0() >= 5) count_5s();
    std::this_thread::sleep_for(100ms);
  }
  if (!counted_5s) count_5s();
  // Still open 20 s after, and its lane moving over the last two seconds.
  std::vector<std::uint64_t> before;
  for (auto& s : office) before.push_back(s->lane->received());
  std::this_thread::sleep_for(2s);
  std::size_t open_conns = 0, open_sessions = 0, moving = 0;
  for (std::size_t i = 0; i < office.size(); ++i) {
    open_conns += 2 - office[i]->closed();
    open_sessions += office[i]->open();
    moving += office[i]->lane->received() > before[i];
  }
  std::size_t stranger_closed = 0;
  for (const auto& c : stranger) stranger_closed += c.conn->close_reason().has_value();
  std::printf("stranger: 960 idle controllers from 240 /64s of %s, 4 each, opened in %.1f s: %zu let in, "
              "%zu refused at once, %zu of those let in closed since\n",
              across_48 ? "60 /56s of 2001:db8::/48" : "2001:db8:0::/56", arrived_s, stranger.size(),
              refused_at_once, stranger_closed);
  std::printf("office within 5 s of the stranger's first connection: %zu of %zu connections closed, %zu of %zu "
              "sessions broken\n",
              closed_5s, kSessions * 2, sessions_5s, kSessions);
  std::printf("office after 20 s: %zu of %zu connections open, %zu of %zu sessions open, %zu lanes moving\n",
              open_conns, kSessions * 2, open_sessions, kSessions, moving);
  std::printf("office sessions broken, seconds after the stranger's first connection:");
  for (auto& s : office)
    if (s->closed_s) std::printf(" %.1f", *s->closed_s);
  std::printf("\n");
  for (auto& c : stranger) c.conn->close(0, "");
  for (auto& e : endpoints) e->close();
  for (auto& s : office) s->lane->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sessions = argc > 1 && std::strcmp(argv[1], "sessions") == 0;
  const bool pairs = argc > 1 && std::strcmp(argv[1], "pairs") == 0;
  rlimit files{16384, 16384};
  setrlimit(RLIMIT_NOFILE, &files);
  if (argc > 1 && std::strcmp(argv[1], "office6") == 0)
    return office6_case(argc > 2 && std::strcmp(argv[2], "48") == 0, argc > 3 ? argv[3] : nullptr);
  testing::Io io(4);
  testing::RelayProcess relay({}, "127.0.0.1:0", bench::relay_binary());
  testing::MovingLane honest(io, relay);
  if (!honest.moves(256 << 10)) return std::printf("the honest session didn't start\n"), 1;
  std::printf("honest lane, quiet: %.2f MB/s\n", bench::rate_mb_s(honest, 2000ms));
  if (sessions) return sessions_case(io, relay, honest);
  if (pairs) return pairs_case(io, relay, honest);
  const std::size_t requests = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 10;
  const int seconds = std::max(argc > 3 ? std::atoi(argv[3]) : 40, 5);
  return console_case(io, relay, honest, requests, seconds);
}
