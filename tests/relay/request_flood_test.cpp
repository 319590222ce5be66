// Clients that ask the relay for answers without pause: the requests each connection and each
// address may send are bounded, so sessions beside them go on and new ones start.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/io.h"
#include "tests/relay/moving_lane.h"
#include "tests/relay/raw_pair.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"
#include "tests/relay/request_flood.h"
#include "tests/relay/session_pair.h"

namespace tessary::link {
namespace {

using namespace std::chrono_literals;

// Controllers that say their hello and nothing more, `each` from each of `addresses` addresses
// from 127.0.1.1 on, within their budgets: they hold places and ask for nothing. The places of
// connections closed a moment ago stay held until they retire, a few probe time-outs later (more
// than a second on a slow machine): one refused for want of a place comes back, as a console
// does, within a bound.
class IdleControllers {
 public:
  IdleControllers(testing::Io& io, std::uint16_t port, std::size_t addresses, std::size_t each,
                  std::size_t first_address = 1) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (std::size_t a = 0; a < addresses; ++a) {
      const std::string ip = "127.0.1." + std::to_string(a + first_address);
      endpoints_.push_back(testing::loopback_endpoint(io.ex(), ip.c_str()));
      if (!endpoints_.back()) throw std::runtime_error("can't bind " + ip);
      for (std::size_t i = 0; i < each; ++i) {
        for (;;) {
          auto c = io.run(testing::raw_client_on(endpoints_.back(), port, Role::Controller, "idle",
                                                 relay_transport_config()));
          if (c) {
            clients_.push_back(std::move(*c));
            break;
          }
          const quic::QuicError& e = c.error();
          const bool no_place = e.kind == quic::ErrorKind::transport && e.remote && e.reason == "too many connections";
          if (!no_place || std::chrono::steady_clock::now() > until)
            throw std::runtime_error("an idle controller didn't connect: " + e.to_string());
          ++refused_;
          std::this_thread::sleep_for(50ms);
        }
      }
    }
  }
  ~IdleControllers() {
    for (auto& c : clients_) c.conn->close(0, "");
    for (auto& e : endpoints_) e->close();
  }
  IdleControllers(const IdleControllers&) = delete;
  IdleControllers& operator=(const IdleControllers&) = delete;

  std::size_t refused() const { return refused_; }  // attempts refused for want of a place
  std::size_t closed() const {
    std::size_t n = 0;
    for (const auto& c : clients_) n += c.conn->close_reason().has_value();
    return n;
  }

 private:
  std::vector<std::shared_ptr<quic::Endpoint>> endpoints_;
  std::vector<testing::RawClient> clients_;
  std::size_t refused_ = 0;
};

// 1,000 controllers from four addresses (127.0.0.2-5, no sign-in needed) send logins as fast as
// the relay takes them, read no answer, and come back when closed, beside an honest session
// moving about 2 MB/s from 127.0.0.1. The honest session keeps moving, a newcomer's host and
// controller meet and move 256 KiB on a lane, and the relay's memory stays inside its budget.
// Only progress and bounds are asserted: the machine may be small and busy.
TEST(RelayRequestFlood, SessionsGoOnAndStartBesideAThousandClientsAskingWithoutPause) {
  rlimit files{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &files);
  testing::Io io(4);
  // The default budget, 256 MiB: its connections' share admits 1,024 by their estimate. A
  // sanitized relay measures nothing of what they take and is slow enough that the flooders
  // rarely go past their request budgets, so nothing would make room for the newcomer among the
  // flooders and the ones still closing: it gets twice the budget, and the test then looks for
  // races, not bounds.
  testing::RelayProcess relay(testing::kMemoryFiguresMeanNothing ? std::vector<std::string>{"--buffer-budget-mib", "512"}
                                                                 : std::vector<std::string>{});
  const std::size_t before = testing::resident_kib(relay.pid());
  testing::MovingLane honest(io, relay);
  ASSERT_TRUE(honest.moves(256 << 10));

  testing::RequestFlood flood(relay.port(), {.clients = 1000, .addresses = 4});
  ASSERT_TRUE(flood.started(60s));
  // A few seconds of it first: what it does to the relay takes a while to build up.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(honest.moves(1 << 20)) << "received " << honest.received();
  const auto fresh = testing::new_session(io, relay, 256 << 10, 20s);
  EXPECT_TRUE(fresh.met);
  EXPECT_TRUE(fresh.moved);
  EXPECT_TRUE(honest.moves(1 << 20)) << "received " << honest.received();
  const std::size_t peak = testing::status_kib(relay.pid(), "VmHWM");
  flood.stop();
  std::printf("relay beside 1,000 clients asking without pause: before %zu KiB, peak %zu KiB; newcomer met in %.0f ms "
              "(%d connections tried), moved 256 KiB in %.0f ms; flooders: %zu connections, %zu refused, %zu closed\n",
              before, peak, fresh.meet_ms, fresh.attempts, fresh.move_ms, flood.connected(), flood.refused(),
              flood.closed());
  EXPECT_TRUE(honest.finish()) << "received " << honest.received();
  if (!testing::kMemoryFiguresMeanNothing) {
    EXPECT_LT(peak, before + (256 << 10)) << "peak " << peak;
  }
}

// Why the relay closes a connection to give its place to a newcomer of an address holding fewer.
constexpr const char* kGaveUpItsPlace = "too many connections from this address";

// The relay at its places: idle controllers from other addresses (127.0.1.1-3) hold three
// quarters of them, within their budgets, and an honest session shares its address (127.0.0.1,
// one NAT) with clients asking without pause, more of them than the places left. The places are
// shared out by address: the askers' address comes to hold as many as each of the others, each
// idle address giving up at most the one place beyond its share, and the askers coming back find
// their address holding most and are refused. The session, last of its address to give up a
// place, keeps moving and ends whole. The places are set by the count (64, 60 of them to hold, so
// that no memory figure moves them) and each connection's own request budget out of the way.
TEST(RelayRequestFlood, AnHonestSessionBehindAFloodersAddressKeepsItsPlace) {
  constexpr std::size_t kIdleAddresses = 3, kIdleEach = 16;
  rlimit files{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &files);
  testing::Io io(4);
  testing::RelayProcess relay({"--max-connections", "64", "--request-limits", "1000000000:1000000000:1024:64"});
  testing::MovingLane honest(io, relay);
  ASSERT_TRUE(honest.moves(256 << 10));

  IdleControllers idle(io, relay.port(), kIdleAddresses, kIdleEach);

  testing::RequestFlood flood(relay.port(), {.clients = 24, .addresses = 1, .first_address = 1, .read_answers = true});
  ASSERT_TRUE(flood.started(60s));
  // Long enough for the askers to take their share, and for those the relay refused or closed to
  // come back many times.
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(honest.moves(1 << 20)) << "received " << honest.received();
  const std::size_t connected = flood.connected(), readmitted = flood.readmitted();
  const std::size_t idle_gone = idle.closed();
  flood.stop();
  std::printf("honest session beside 24 clients asking without pause from its address, 60 places: flooders "
              "connected %zu times (%zu let in again), %zu closed giving up their places; idle controllers "
              "closed: %zu\n",
              connected, readmitted, flood.closed_for(kGaveUpItsPlace), idle_gone);
  EXPECT_TRUE(honest.finish()) << "received " << honest.received();
  // 15 places an address: each idle address gives up one at most.
  EXPECT_LE(idle_gone, kIdleAddresses);
}

// A fresh host and controller from the address of 24 clients asking without pause meet in the
// middle of their flood, their registration and connect each waiting the address's turn; the
// flood then leaves, while idle controllers from other addresses bring the relay to its places,
// and more from a fourth address come in in place of some of those. The pair asked nothing beyond
// its share, carries a session and its address holds two places: it stays, watched well after the
// address has refilled its budget. The places are set by the count (64, 60 of them to hold) and
// the address's budget small (64, 16 a second), so that the pair waits about 1.5 s for its turns.
TEST(RelayRequestFlood, AFreshPairBehindAFloodersAddressStaysOnceTheFloodHasLeft) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kWatch = 8s;
  rlimit files{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &files);
  testing::Io io(4);
  testing::RelayProcess relay({"--max-connections", "64", "--request-limits", "256:4:64:16"});

  testing::RequestFlood flood(relay.port(), {.clients = 24, .addresses = 1, .first_address = 1, .read_answers = true});
  ASSERT_TRUE(flood.started(60s));
  std::this_thread::sleep_for(1s);  // the address past its budget: its requests wait their turns
  const auto t0 = Clock::now();
  testing::SessionPair pair = testing::session_pair(io, relay, "fresh");
  const auto met = Clock::now();
  flood.stop();

  // 19 from each of three addresses and the pair: 59 of the 60 places; then 10 from a fourth.
  IdleControllers idle(io, relay.port(), 3, 19);
  IdleControllers later(io, relay.port(), 1, 10, 4);
  const auto filled = Clock::now();
  std::optional<quic::QuicError> closed;
  while (!closed && Clock::now() - filled < kWatch) {
    closed = pair.host.conn().close_reason();
    if (!closed) closed = pair.controller.conn().close_reason();
    std::this_thread::sleep_for(20ms);
  }
  const double stayed_s = std::chrono::duration<double>(Clock::now() - met).count();
  std::printf("fresh pair behind a flooder's address: met in %.1f s, %s after %.1f s (the relay at its places %.1f s "
              "after meeting); idle controllers that gave up their places: %zu\n",
              std::chrono::duration<double>(met - t0).count(), closed ? "closed" : "still there", stayed_s,
              std::chrono::duration<double>(filled - met).count(), idle.closed());
  EXPECT_FALSE(closed) << "closed: " << closed->reason;
  EXPECT_EQ(later.closed(), 0u);
  // Else the relay never came to its places, and nobody could have taken the pair's.
  EXPECT_GT(idle.closed(), 0u) << "no idle controller gave up its place to the fourth address";
}

// A stranger who pairs his own hosts and controllers from four addresses holds every place, each
// of his connections carrying a session within what a console asks. The places are shared out by
// address: idle newcomers from a fifth address all come in, a fresh pair from a sixth meets, and
// an honest console that met its host before reconnects to it; each took the place of one of the
// stranger's connections, and nobody else's was closed. The places are set by the count (64, 60 of
// them to hold). The connections closed to make room count against the endpoint's own cap until
// they retire, a few probe time-outs later, so a newcomer may be refused on its way in and come
// back, as a console does: it must get in within a bound.
TEST(RelayRequestFlood, AFewAddressesCantHoldEveryPlace) {
  rlimit files{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &files);
  testing::Io io(4);
  testing::RelayProcess relay({"--max-connections", "64"});
  auto console_at = testing::loopback_endpoint(io.ex(), "127.0.0.7");
  auto console = testing::raw_pair(io, console_at, relay.port());
  ASSERT_TRUE(console);
  testing::drain_from_now(io, console->host);

  std::vector<std::shared_ptr<quic::Endpoint>> strangers;
  std::vector<testing::RawPair> pairs;
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    strangers.push_back(testing::loopback_endpoint(io.ex(), ip));
    auto here = testing::draining_pairs(io, strangers.back(), relay.port(), 7);
    ASSERT_EQ(here.size(), 7u) << "the stranger's pairs from " << ip;
    for (auto& p : here) pairs.push_back(std::move(p));
  }
  // 58 of the 60 places held; the stranger's idle controllers take the last two.
  std::vector<testing::RawClient> extra;
  for (int i = 0; i < 2; ++i) {
    auto c = io.run(testing::raw_client_on(strangers[static_cast<std::size_t>(i)], relay.port(), Role::Controller,
                                           "idle", relay_transport_config()));
    ASSERT_TRUE(c);
    extra.push_back(std::move(*c));
  }
  const auto stranger_closed = [&] {
    std::size_t n = testing::closed_of(pairs);
    for (const auto& c : extra) n += c.conn->close_reason().has_value();
    return n;
  };
  std::this_thread::sleep_for(300ms);  // a few of the relay's checks: nothing beyond the places
  ASSERT_EQ(stranger_closed(), 0u);

  IdleControllers newcomers(io, relay.port(), 1, 10, 5);
  const auto within = [](auto attempt) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto r = attempt();
    while (!r && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      r = attempt();
    }
    return r;
  };
  auto fresh_at = testing::loopback_endpoint(io.ex(), "127.0.0.6");
  auto fresh = within([&] { return testing::raw_pair(io, fresh_at, relay.port()); });
  EXPECT_TRUE(fresh) << "a fresh pair from a sixth address didn't meet";
  console->controller.conn->close(0, "");
  auto again = within([&] { return testing::console_meets(io, console_at, relay.port(), console->code); });
  EXPECT_TRUE(again) << "the honest console didn't meet its host again";
  std::this_thread::sleep_for(300ms);
  std::printf("at 60 places held by four addresses: %zu idle newcomers refused on the way in, fresh pair %s, console "
              "%s; the stranger's connections closed: %zu\n",
              newcomers.refused(), fresh ? "met" : "refused", again ? "met again" : "refused", stranger_closed());
  EXPECT_EQ(newcomers.closed(), 0u);
  EXPECT_FALSE(console->host.conn->close_reason());
  if (fresh) {
    EXPECT_FALSE(fresh->host.conn->close_reason());
    EXPECT_FALSE(fresh->controller.conn->close_reason());
  }
  // One place for each newcomer: ten idle, the fresh pair's two; the console took back its own.
  EXPECT_GE(stranger_closed(), 10u);
  EXPECT_LE(stranger_closed(), 13u);
  for (auto& p : pairs) {
    p.host.conn->close(0, "");
    p.controller.conn->close(0, "");
  }
  for (auto& c : extra) c.conn->close(0, "");
  for (auto& e : strangers) e->close();
}

}  // namespace
}  // namespace tessary::link
