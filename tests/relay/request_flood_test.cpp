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
  IdleControllers(testing::Io& io, std::uint16_t port, std::size_t addresses, std::size_t each) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (std::size_t a = 0; a < addresses; ++a) {
      const std::string ip = "127.0.1." + std::to_string(a + 1);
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

// Whether the relay, at its places, refuses a newcomer from `ip` as one of an address past its
// request budget: within it, the newcomer would come in. The relay's refusal closes a connection
// it let through its handshake; the endpoint's own (closed connections still counting against its
// cap, CONNECTION_REFUSED) says nothing of the address, and the newcomer comes back. nullopt when
// no answer came within a few seconds.
std::optional<bool> refused_as_past_its_budget(testing::Io& io, std::uint16_t port, const char* ip) {
  constexpr std::uint64_t kConnectionRefused = 0x2;  // QUIC's transport error
  auto endpoint = testing::loopback_endpoint(io.ex(), ip);
  if (!endpoint) throw std::runtime_error(std::string("can't bind ") + ip);
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::optional<bool> refused;
  while (!refused && std::chrono::steady_clock::now() < until) {
    auto c = io.run(testing::raw_client_on(endpoint, port, Role::Controller, "probe", relay_transport_config()));
    if (!c) {
      if (c.error().code != kConnectionRefused) refused = c.error().reason == "too many connections";
      std::this_thread::sleep_for(50ms);
      continue;
    }
    // The relay judges a newcomer at once: one it lets in is still there a second later.
    const auto judged_by = std::chrono::steady_clock::now() + 1s;
    std::optional<quic::QuicError> closed;
    while (!(closed = c->conn->close_reason()) && std::chrono::steady_clock::now() < judged_by)
      std::this_thread::sleep_for(10ms);
    refused = closed && closed->reason == "too many connections";
    c->conn->close(0, "");
  }
  endpoint->close();
  return refused;
}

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

// The relay at its connections' share: idle controllers from other addresses (127.0.1.1-3)
// hold three quarters of its places, within their budgets, and an honest session shares its
// address (127.0.0.1, one NAT) with clients asking without pause, more of them than the places
// left. The relay makes room among the askers: the session's lane keeps moving and ends whole,
// the idle controllers stay, and the relay closes only what its kept places need, however often
// it checks while the connections it closed are still going. A closed connection's place is free
// once it retires, seconds later, and an asker let in there is rightly closed again: beyond the
// first places kept, each one closed must follow one let in again (a busy machine's window spans
// such a round; the relay that closed for places still held closed 17-23 with 10-14 let in again,
// the one that counts them closes 3-7 with 0-3). The places are set by the count
// (64, so that no memory figure moves them) and each connection's own budget out of the way, so
// that every connection closed "too many requests" was closed to make room.
TEST(RelayRequestFlood, AnHonestSessionBehindAFloodersAddressKeepsItsPlace) {
  constexpr std::size_t kPlaces = 64, kKept = kPlaces / 16, kIdleAddresses = 3, kIdleEach = 16;
  rlimit files{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &files);
  testing::Io io(4);
  testing::RelayProcess relay({"--max-connections", std::to_string(kPlaces), "--request-limits",
                               "1000000000:1000000000:1024:64"});
  testing::MovingLane honest(io, relay);
  ASSERT_TRUE(honest.moves(256 << 10));

  IdleControllers idle(io, relay.port(), kIdleAddresses, kIdleEach);

  testing::RequestFlood flood(relay.port(), {.clients = 24, .addresses = 1, .first_address = 1, .read_answers = true});
  ASSERT_TRUE(flood.started(60s));
  // Long enough for the address to go past its budget, for many of the relay's checks, and for
  // the flooders it refused or closed to come back.
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(honest.moves(1 << 20)) << "received " << honest.received();
  const std::size_t closed = flood.closed_for("too many requests");
  const std::size_t connected = flood.connected(), readmitted = flood.readmitted();
  const std::size_t idle_gone = idle.closed();
  flood.stop();
  std::printf("honest session beside 24 clients asking without pause from its address, %zu places: flooders "
              "connected %zu times (%zu let in again), %zu closed for too many requests (places to keep: %zu); "
              "idle controllers closed: %zu\n",
              kPlaces, connected, readmitted, closed, kKept, idle_gone);
  EXPECT_TRUE(honest.finish()) << "received " << honest.received();
  EXPECT_LE(closed, kKept + readmitted);
  EXPECT_EQ(idle_gone, 0u);
}

// A fresh host and controller from the address of 24 clients asking without pause meet in the
// middle of their flood, their registration and connect each waiting the address's turn; the
// flood then leaves, the address still past its budget for a few seconds, while idle controllers
// from other addresses (127.0.1.1-3) bring the relay to its places and every check looks for room
// among that address's connections. The pair asked nothing beyond its share and carries a session:
// it stays. The places are set by the count (64, 4 kept: 60 idle controllers and the pair need 2
// of them) and the address's budget small (64, 16 a second), so that the pair waits about 1.5 s
// for its turns and the address stays past its budget about 5 s after the flood; the pair is
// watched well beyond that. A machine slow enough to fill the relay only once the address has
// refilled its budget tests nothing of this: the relay is asked whether the address is still past
// it once at its places (a newcomer from it is refused), and the test is skipped when it isn't.
TEST(RelayRequestFlood, AFreshPairBehindAFloodersAddressStaysOnceTheFloodHasLeft) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kIdleAddresses = 3, kIdleEach = 20;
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

  IdleControllers idle(io, relay.port(), kIdleAddresses, kIdleEach);
  const auto filled = Clock::now();
  const auto past = refused_as_past_its_budget(io, relay.port(), "127.0.0.1");
  if (!past || !*past)
    GTEST_SKIP() << "the flooders' address was " << (past ? "within its budget" : "not judged")
                 << " once the relay was at its places, "
                 << std::chrono::duration<double>(filled - met).count()
                 << " s after the pair met: no check looked for room among its connections";

  std::optional<quic::QuicError> closed;
  while (!closed && Clock::now() - filled < kWatch) {
    closed = pair.host.conn().close_reason();
    if (!closed) closed = pair.controller.conn().close_reason();
    std::this_thread::sleep_for(20ms);
  }
  const double stayed_s = std::chrono::duration<double>(Clock::now() - met).count();
  const std::size_t idle_gone = idle.closed();
  std::printf("fresh pair behind a flooder's address: met in %.1f s, %s after %.1f s (the relay at its places %.1f s "
              "after meeting, %zu idle attempts refused meanwhile); idle controllers closed: %zu\n",
              std::chrono::duration<double>(met - t0).count(), closed ? "closed" : "still there", stayed_s,
              std::chrono::duration<double>(filled - met).count(), idle.refused(), idle_gone);
  EXPECT_FALSE(closed) << "closed: " << closed->reason;
  EXPECT_EQ(idle_gone, 0u);
}

}  // namespace
}  // namespace tessary::link
