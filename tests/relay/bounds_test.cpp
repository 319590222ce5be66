// The relay's bounds against clients that ask too much: control frames that pile up unread,
// bursts of requests, too many connections from one address.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/session/lanes.h"
#include "link/transport/relay_connection.h"
#include "link/transport/stream_io.h"
#include "proto/relay.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"
#include "tests/relay/moving_lane.h"
#include "tests/relay/session_pair.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Client;
using testing::Io;
using testing::RelayProcess;

// Requests' budgets no test of other bounds reaches.
constexpr const char* kNoRequestLimits = "1000000000:1000000000:1000000000:1000000000";

proto::Bytes logins(std::size_t n) {
  proto::Bytes one = proto::encode_client_msg({proto::ClientMsg::Login{"tech", "secret"}});
  proto::Bytes out;
  out.reserve(one.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

Client controller(Io& io, RelayProcess& relay) {
  return testing::connect_client(io, relay, Role::Controller, "controller-machine");
}

TEST(RelayBounds, ABurstOfRequestsReadPromptlyIsAnsweredInFull) {
  Io io;
  RelayProcess relay;
  Client c = controller(io, relay);
  // Far more than the relay's queue for a client holds, within what a connection may ask at once.
  constexpr std::size_t kBurst = 200;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto answered = io.run([&]() -> asio::awaitable<std::size_t> {
    if (!co_await c.send_raw(logins(kBurst))) co_return 0;
    std::size_t n = 0;
    while (n < kBurst) {
      auto m = co_await rt::with_timeout(10s, c.next());
      if (!m || !*m || !std::holds_alternative<proto::ServerMsg::Account>((*m)->v)) break;
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(answered, kBurst);
  EXPECT_FALSE(c.conn().close_reason());
}

// A client that keeps asking and never reads its answers: its control stream's window is tiny,
// so the relay's queue for it fills, the relay stops reading its requests, and once nothing has
// been taken for the reply limit it is closed as too slow.
TEST(RelayBounds, AClientThatNeverReadsItsAnswersIsClosedAsTooSlow) {
  Io io;
  // The requests' budget is set out of the way: this is about a client whose answers wait.
  RelayProcess relay({"--reply-limit-ms", "300", "--request-limits", kNoRequestLimits});
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto closed = io.run([&]() -> asio::awaitable<std::optional<quic::QuicError>> {
    auto transport = relay_transport_config();
    transport.stream_window = 4096;
    transport.connection_window = 16384;
    auto c = co_await testing::raw_client(relay.port(), Role::Controller, "reads-nothing", transport);
    if (!c) co_return std::nullopt;
    auto& bi = c->control;
    // Ask until the relay stops taking requests and then closes: the write that waits for room
    // ends with the close. On a busy machine the relay may take long over what was sent before it
    // stopped, so the bounds are generous; they only stop a relay that never closes.
    auto batch = logins(1000);
    for (int i = 0; i < 2000; ++i) {
      auto w = co_await rt::with_timeout(60s, bi.send->write(batch));
      if (!w || !*w) break;
    }
    co_return co_await rt::with_timeout(120s, c->conn->closed());
  }());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, quic::ErrorKind::application);
  EXPECT_EQ(closed->reason, "too slow");
}

TEST(RelayBounds, ConnectionsBeyondThePerAddressBoundAreRefusedWithTheReason) {
  Io io;
  RelayProcess relay({"--max-per-address", "2"});
  Client first = controller(io, relay);
  Client second = controller(io, relay);
  RelaySettings s{relay.address(), "third", "Debian 12", CertTrust::fixed_to(relay.fingerprint())};
  auto third = io.run(connect_server(Role::Controller, s, std::make_shared<std::atomic<bool>>(false), {},
                                     RelayTimers{3000ms, 250ms, 3000ms}));
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().error.to_string().find("too many connections from this address"), std::string::npos)
      << third.error().error.to_string();

  // One leaves; the next one is let in.
  first.conn().close(0, "");
  ASSERT_TRUE(io.run(rt::with_timeout(5s, first.conn().closed())));
  bool admitted = false;
  for (int attempt = 0; attempt < 20 && !admitted; ++attempt) {
    auto again = io.run(connect_server(Role::Controller, s, std::make_shared<std::atomic<bool>>(false), {},
                                       RelayTimers{3000ms, 250ms, 3000ms}));
    admitted = again.has_value();
    if (!admitted) std::this_thread::sleep_for(100ms);  // the relay hears of the close a moment later
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
}  // namespace tessary::link

namespace tessary::link {
namespace {

// A client that makes a session with itself and fills it: its host half registers with small
// windows and never reads a lane (or, with `host_takes_lanes` false, grants the relay no lane at
// all); its controller half connects to that code and writes lanes until the relay holds all it
// will take.
class StalledSession {
 public:
  StalledSession(Io& io, RelayProcess& relay, int lanes, bool host_takes_lanes = true) {
    auto transport = relay_transport_config();
    transport.stream_window = 64 << 10;
    transport.connection_window = 256 << 10;
    if (!host_takes_lanes) transport.max_streams_uni = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto code = io.run([&]() -> asio::awaitable<std::optional<std::uint32_t>> {
      auto h = co_await testing::raw_client(
          relay.port(), Role::Host, "stalled-host", transport,
          proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, false, false}}));
      if (!h) co_return std::nullopt;
      host_ = std::move(*h);
      // The hello's answer, then the registration.
      for (int i = 0; i < 2; ++i) {
        auto f = co_await rt::with_timeout(10s, read_frame(*host_.control.recv, proto::kRelayFrameMax));
        if (!f || !*f || !**f) co_return std::nullopt;
        if (auto m = proto::decode_server_msg(***f); m && std::holds_alternative<proto::ServerMsg::Registered>(m->v))
          co_return std::get<proto::ServerMsg::Registered>(m->v).code;
      }
      co_return std::nullopt;
    }());
    if (!code) throw std::runtime_error("the stalled host didn't register");
    code_ = *code;
    controller_ = testing::connect_client(io, relay, Role::Controller, "stalled-controller");
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto session = io.run([&]() -> asio::awaitable<std::optional<std::uint64_t>> {
      proto::ClientMsg::Connect c;
      c.req_id = 1;
      c.code = *code;
      if (!co_await controller_.send({c})) co_return std::nullopt;
      auto r = co_await rt::with_timeout(10s, controller_.next());
      if (!r || !*r || !std::holds_alternative<proto::ServerMsg::ConnectResult>((*r)->v)) co_return std::nullopt;
      auto& grant = std::get<proto::ServerMsg::ConnectResult>((*r)->v).grant;
      if (!grant) co_return std::nullopt;
      co_return grant->session_id;
    }());
    if (!session) throw std::runtime_error("the stalled controller got no session");
    // Every lane's header goes before any lane's bytes: a header queued behind the bytes of
    // lanes opened before it could wait for room at the relay past the time the relay gives it.
    for (int i = 0; i < lanes; ++i) {
      auto lane = io.run(open_lane(controller_.conn(), *session, LaneKind::Video));
      if (!lane) throw std::runtime_error("no lane");
      lanes_.push_back(std::make_shared<Lane>(std::shared_ptr<quic::SendStream>(std::move(*lane))));
    }
    for (auto& l : lanes_) asio::co_spawn(asio::make_strand(io.ex()), push(l), asio::detached);
  }

  ~StalledSession() { close(); }

  std::uint32_t code() const { return code_; }

  void close() {
    if (controller_.rc.connection) controller_.conn().close(0, "");
    if (host_.conn) host_.conn->close(0, "");
  }

  // Waits until the relay has taken `per_lane` bytes a lane, counted over the session's lanes
  // together, or it stopped them. Not each lane's: where the relay's connection window binds
  // before the lanes' own, it is shared out as the lanes happen to write, unevenly.
  bool fill(std::uint64_t per_lane) {
    for (int i = 0; i < 2000; ++i) {
      std::uint64_t taken = 0;
      bool stopped = false;
      for (auto& l : lanes_) {
        taken += l->taken();
        stopped = stopped || l->stopped;
      }
      if (stopped || taken >= per_lane * lanes_.size()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // What the relay took of each lane, for a failure's message.
  std::string taken() const {
    std::string out;
    for (auto& l : lanes_) out += std::to_string(l->taken() >> 10) + " KiB" + (l->stopped ? " (stopped) " : " ");
    return out;
  }
  // Waits until every lane was stopped by the relay; false when one still runs after `limit`.
  bool wait_stopped(std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (stopped_lanes() != lanes_.size()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::size_t stopped_lanes() const {
    std::size_t n = 0;
    for (auto& l : lanes_) n += l->stopped ? 1 : 0;
    return n;
  }

 private:
  struct Lane {
    explicit Lane(std::shared_ptr<quic::SendStream> s) : stream(std::move(s)) {}
    std::shared_ptr<quic::SendStream> stream;
    std::atomic<std::uint64_t> handed{0};
    std::atomic<bool> stopped{false};
    // What the relay acknowledged: handed over and no longer held by our end.
    std::uint64_t taken() const {
      auto h = handed.load();
      auto b = stream->buffered();
      return h > b ? h - b : 0;
    }
  };

  static asio::awaitable<void> push(std::shared_ptr<Lane> lane) {
    std::vector<std::uint8_t> chunk(64 << 10, 0x5a);
    // Far more than every window on the way; ends when the relay stops the lane or the test closes.
    for (int i = 0; i < 1024; ++i) {
      auto w = co_await rt::with_timeout(60s, lane->stream->write(chunk));
      if (!w || !*w) {
        if (w && w->error().kind == quic::ErrorKind::stream_stopped) lane->stopped = true;
        co_return;
      }
      lane->handed += chunk.size();
    }
  }

  testing::RawClient host_;
  std::uint32_t code_ = 0;
  Client controller_;
  std::vector<std::shared_ptr<Lane>> lanes_;
};

// The relay process's memory once it has fallen to `ceiling_kib`: the first reading at or under it
// within `limit`, else the last one. A loaded machine frees and trims late, so the wait is on the
// figure itself.
std::size_t memory_within(pid_t pid, std::size_t ceiling_kib, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t now = testing::resident_kib(pid);
  while (now > ceiling_kib && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    now = testing::resident_kib(pid);
  }
  return now;
}

// Sessions that never read: the relay holds what the windows allow until the lanes together
// pass the budget, then stops the session holding the most, and only that one.
TEST(RelayBounds, StalledSessionsStayWithinTheBudget) {
  Io io(4);
  RelayProcess relay({"--buffer-budget-mib", "18"});
  ASSERT_TRUE(testing::host_and_controller_meet(io, relay));
  const std::size_t before = testing::resident_kib(relay.pid());

  // A stalled lane holds up to 2 MiB: 1 MiB the relay read and can't pass on (its send buffer),
  // and 1 MiB received and not read (its receive window). Of that window only what the last
  // window update advertised arrives, and the QUIC library holds an update back until it grows
  // the window by half, so a lane is sure of 1.5 MiB and usually gets 2. The four-lane session
  // usually holds 6-8 MiB, but its connection's window of 4 MiB, held back the same way, shares
  // the room out unevenly and has left it at 5.9 MiB (2048, 2112, 1920 and 0 KiB): it is waited
  // for until it holds 5 MiB, which is still more than any one-lane session's 1.5-2 MiB. One-lane
  // sessions are added until the lanes together pass 18 MiB, which takes up to nine of them, and
  // those stay under it on their own.
  constexpr std::uint64_t kHeld = 3u << 19;
  constexpr std::uint64_t kFourLanesHeld = 5u << 20;
  std::vector<std::unique_ptr<StalledSession>> sessions;
  sessions.push_back(std::make_unique<StalledSession>(io, relay, 4));
  ASSERT_TRUE(sessions[0]->fill(kFourLanesHeld / 4)) << sessions[0]->taken();
  EXPECT_EQ(sessions[0]->stopped_lanes(), 0u);
  for (int i = 1; i <= 12; ++i) {
    sessions.push_back(std::make_unique<StalledSession>(io, relay, 1));
    ASSERT_TRUE(sessions.back()->fill(kHeld)) << "session " << i << ": " << sessions.back()->taken();
    // The budget is checked ten times a second.
    if (sessions[0]->wait_stopped(300ms)) break;
  }
  EXPECT_TRUE(sessions[0]->wait_stopped());
  std::size_t during = testing::resident_kib(relay.pid());
  for (std::size_t i = 1; i < sessions.size(); ++i) EXPECT_EQ(sessions[i]->stopped_lanes(), 0u) << "session " << i;
  EXPECT_TRUE(testing::host_and_controller_meet(io, relay));

  sessions.clear();
  if (!testing::kMemoryFiguresMeanNothing) {
    // Most of what the load took is given back once it has gone. How soon depends on the
    // machine's load: the wait is bounded, the figure is what's checked.
    const std::size_t half_back = before + (during - before) / 2;
    std::size_t after = during > before ? memory_within(relay.pid(), half_back - 1, 30s) : during;
    std::printf("relay resident memory: before %zu KiB, during %zu KiB, after %zu KiB\n", before, during, after);
    EXPECT_LT(during, before + (32 << 10));  // the budget and what the connections themselves hold
    EXPECT_LT(after, half_back);
  }
  EXPECT_TRUE(testing::host_and_controller_meet(io, relay));
}

// A host that stopped reading: the relay's send window to it is full, so a lane that a second
// controller opens to it is given a stream onwards but not room for the lane's header. The relay
// gives the open up after its limit and stops that controller's lane rather than holding it for
// as long as the host stays stalled.
TEST(RelayBounds, ALaneWhoseHeaderCantGoOnwardsIsStopped) {
  Io io(4);
  RelayProcess relay;
  StalledSession stalled(io, relay, 16);
  // The relay holds what it takes once what it has taken stops growing: its window to the host
  // is full by then, since sixteen lanes ask for four times what it lets one connection buffer.
  std::string was, now = stalled.taken();
  for (int i = 0; i < 300 && (was != now || !stalled.fill(1)); ++i) {
    std::this_thread::sleep_for(500ms);
    was = std::exchange(now, stalled.taken());
  }
  ASSERT_EQ(was, now) << "the stalled session never settled";

  Client second = testing::connect_client(io, relay, Role::Controller, "second-controller");
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto stopped = io.run([&]() -> asio::awaitable<std::optional<quic::ErrorKind>> {
        proto::ClientMsg::Connect c;
        c.req_id = 1;
        c.code = stalled.code();
        if (!co_await second.send({c})) co_return std::nullopt;
        auto r = co_await rt::with_timeout(10s, second.next());
        if (!r || !*r || !std::holds_alternative<proto::ServerMsg::ConnectResult>((*r)->v)) co_return std::nullopt;
        auto& grant = std::get<proto::ServerMsg::ConnectResult>((*r)->v).grant;
        if (!grant) co_return std::nullopt;
        auto lane = co_await open_lane(second.conn(), grant->session_id, LaneKind::Control);
        if (!lane) co_return std::nullopt;
        const auto opened = std::chrono::steady_clock::now();
        // Nothing reaches the host; the relay's answer is to stop the lane.
        auto acked = co_await rt::with_timeout(60s, (*lane)->wait_acked());
        if (!acked || *acked) co_return std::nullopt;
        std::printf("the lane was stopped %lld ms after it opened\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - opened)
                                               .count()));
        co_return acked->error().kind;
      }(),
      90s);
  ASSERT_TRUE(stopped) << "the lane wasn't stopped";
  EXPECT_EQ(*stopped, quic::ErrorKind::stream_stopped);
  EXPECT_EQ(stalled.stopped_lanes(), 0u);  // the stalled session itself is left alone
}

// Hosts that read none of their messages while controllers come and go, each asking for sessions
// with a large first handshake message: the relay queues each host's messages, and as it lets no
// more than so many frames wait for a client, it must let no more than so many bytes wait either.
TEST(RelayBounds, AHostThatReadsNoMessagesHoldsLittleOfItsSessionsFirstMessages) {
  constexpr int kHosts = 4;
  constexpr int kRounds = 5;  // of a controller's 16 requests each, the most a host takes at once
  Io io(4);
  RelayProcess relay({"--reply-limit-ms", "600000"});
  const std::size_t before = testing::resident_kib(relay.pid());
  auto transport = relay_transport_config();
  transport.stream_window = 4096;
  transport.connection_window = 16384;
  std::vector<testing::RawClient> hosts;
  std::vector<std::uint32_t> codes;
  for (int i = 0; i < kHosts; ++i) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto code = io.run([&]() -> asio::awaitable<std::optional<std::uint32_t>> {
      auto h = co_await testing::raw_client(relay.port(), Role::Host, "deaf-host", transport,
                                            proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, false, false}}));
      if (!h) co_return std::nullopt;
      hosts.push_back(std::move(*h));
      // The hello's answer, then the registration; nothing after.
      for (int f = 0; f < 2; ++f) {
        auto r = co_await rt::with_timeout(10s, read_frame(*hosts.back().control.recv, proto::kRelayFrameMax));
        if (!r || !*r || !**r) co_return std::nullopt;
        if (auto m = proto::decode_server_msg(***r); m && std::holds_alternative<proto::ServerMsg::Registered>(m->v))
          co_return std::get<proto::ServerMsg::Registered>(m->v).code;
      }
      co_return std::nullopt;
    }());
    ASSERT_TRUE(code) << "host " << i;
    codes.push_back(*code);
  }
  // A host whose messages the relay no longer takes is left alone: each controller that asks for
  // it then waits, which would only add controllers to what the relay holds.
  std::vector<bool> full(kHosts, false);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kHosts; ++i) {
      if (full[i]) continue;
      Client c = controller(io, relay);
      proto::Bytes requests;
      for (std::uint32_t r = 0; r < 16; ++r) {
        proto::ClientMsg::Connect connect;
        connect.req_id = r;
        connect.code = codes[i];
        connect.init.assign(60000, 0x42);
        auto one = proto::encode_client_msg({connect});
        requests.insert(requests.end(), one.begin(), one.end());
      }
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
      const int answered = io.run([&]() -> asio::awaitable<int> {
        if (!co_await c.send_raw(requests)) co_return 0;
        // Its answers, for as long as they come: once the host's queue is full the relay answers
        // this controller no more until the host takes something.
        int n = 0;
        while (n < 16)
          if (auto m = co_await rt::with_timeout(1s, c.next()); m && *m)
            ++n;
          else
            break;
        co_return n;
      }());
      full[i] = answered < 16;
      // Leaving ends its sessions, so the next controller gets the host's sessions again.
      c.conn().close(0, "");
    }
  }
  const std::size_t during = testing::resident_kib(relay.pid());
  std::printf("relay with %d hosts that read nothing, each asked for up to %d sessions with 60 KB first messages: before "
              "%zu KiB, during %zu KiB\n",
              kHosts, kRounds * 16, before, during);
  EXPECT_TRUE(testing::host_and_controller_meet(io, relay));
  if (!testing::kMemoryFiguresMeanNothing) {
    // A host's queue and its control stream's send buffer hold about 100 KB; 64 frames of 60 KB
    // would be 3.8 MB a host.
    EXPECT_LT(during, before + kHosts * (1 << 10) + (4 << 10));
  }
  for (auto& h : hosts) h.conn->close(0, "");
}

// Sessions whose host grants the relay no lane: each lane the controller opens waits at the relay
// for the open onwards, its limit long, while the controller fills what the relay's windows let
// it send. Those bytes are the lane's like any other: the relay stops sessions to keep within its
// budget rather than holding them all.
TEST(RelayBounds, LanesWaitingToBeOpenedOnwardsCountAgainstTheBudget) {
  Io io(4);
  RelayProcess relay({"--buffer-budget-mib", "8"});
  const std::size_t before = testing::resident_kib(relay.pid());
  // Each controller's connection lets it leave 4 MiB at the relay: eight of them, 32 MiB.
  std::vector<std::unique_ptr<StalledSession>> sessions;
  for (int i = 0; i < 8; ++i) sessions.push_back(std::make_unique<StalledSession>(io, relay, 4, false));
  for (std::size_t i = 0; i < sessions.size(); ++i)
    EXPECT_TRUE(sessions[i]->fill(3u << 18)) << "session " << i << ": " << sessions[i]->taken();
  const std::size_t during = testing::resident_kib(relay.pid());
  std::size_t stopped = 0;
  for (auto& s : sessions) stopped += s->stopped_lanes() > 0 ? 1 : 0;
  std::printf("relay with 8 sessions whose lanes wait to be opened onwards, budget 8 MiB: before %zu KiB, during "
              "%zu KiB, %zu sessions stopped\n",
              before, during, stopped);
  EXPECT_GT(stopped, 0u);
  if (!testing::kMemoryFiguresMeanNothing) {
    // The budget, and what the sessions can add between two of its checks and the allocator
    // keeps of what the stopped ones held (uncounted, the relay took 40 MiB).
    EXPECT_LT(during, before + (8 << 10) + (12 << 10));
  }
  sessions.clear();
  EXPECT_TRUE(testing::host_and_controller_meet_within(io, relay, 10s));
}

}  // namespace
}  // namespace tessary::link

namespace tessary::link {
namespace {

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

// Many stalled sessions of many lanes from one address: the budget counts what a lane really
// holds (its copy buffer, the blocks its bytes sit in, the QUIC library's share), so it stops
// sessions before the relay's memory passes it, and the memory goes back when they end. The
// default size keeps the test short; TESSARY_RELAY_STALL_SESSIONS, _LANES and _BUDGET_MIB give
// the full measurement (112 sessions of 16 lanes against 256 MiB).
TEST(RelayBounds, ManyStalledSessionsOfManyLanesStayWithinTheBudget) {
  const std::size_t n_sessions = env_or("TESSARY_RELAY_STALL_SESSIONS", 24);
  const std::size_t n_lanes = env_or("TESSARY_RELAY_STALL_LANES", 16);
  const std::size_t budget_mib = env_or("TESSARY_RELAY_STALL_BUDGET_MIB", 64);
  Io io(4);
  RelayProcess relay({"--buffer-budget-mib", std::to_string(budget_mib)});
  ASSERT_TRUE(testing::host_and_controller_meet(io, relay));
  const std::size_t before = testing::resident_kib(relay.pid());
  std::vector<std::unique_ptr<StalledSession>> sessions;
  for (std::size_t i = 0; i < n_sessions; ++i) {
    sessions.push_back(std::make_unique<StalledSession>(io, relay, static_cast<int>(n_lanes)));
    // Each session's lanes until the relay holds what it takes of them (or stopped them).
    ASSERT_TRUE(sessions.back()->fill(1)) << "session " << i << ": " << sessions.back()->taken();
  }
  // Let every window fill: wait until the relay's memory stops growing.
  std::size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(200ms);
    std::size_t now = testing::resident_kib(relay.pid());
    if (now <= last + 256 && i > 5) break;
    last = std::max(last, now);
  }
  const std::size_t peak = testing::status_kib(relay.pid(), "VmHWM");
  std::size_t stopped = 0;
  for (auto& s : sessions) stopped += s->stopped_lanes() == n_lanes ? 1 : 0;
  EXPECT_TRUE(testing::host_and_controller_meet(io, relay));
  sessions.clear();
  std::size_t after = memory_within(relay.pid(), before + (24 << 10), 30s);
  std::printf("relay with %zu stalled sessions of %zu lanes, budget %zu MiB: before %zu KiB, peak %zu KiB, "
              "after %zu KiB, %zu sessions stopped\n",
              n_sessions, n_lanes, budget_mib, before, peak, after, stopped);
  if (!testing::kMemoryFiguresMeanNothing) {
    EXPECT_GT(stopped, 0u);
    // The budget, and what a few sessions can add between two of its checks (each its
    // connection's window and send buffer, 4 MiB each).
    EXPECT_LT(peak, before + (budget_mib << 10) + (24 << 10)) << "peak " << peak;
    EXPECT_LT(after, before + (24 << 10));
  }
  EXPECT_TRUE(testing::host_and_controller_meet(io, relay));
}

}  // namespace
}  // namespace tessary::link

namespace tessary::link {
namespace {

using testing::MovingLane;

// Clients that connect, say their hello and then nothing, from several addresses, up to every
// cap the relay has, while an honest session moves: they can't take the memory its lanes need,
// so it goes on, and the relay holds no more than its budget. The default size keeps the test
// short (a budget of 16 MiB, 8 addresses of up to 24 connections); TESSARY_RELAY_IDLE_ADDRESSES,
// _PER_ADDRESS and _BUDGET_MIB give the relay's defaults (say 16, 256 and 256).
TEST(RelayBounds, IdleConnectionsUpToTheCapsLeaveAMovingSessionAlone) {
  const std::size_t n_addresses = env_or("TESSARY_RELAY_IDLE_ADDRESSES", 8);
  const std::size_t per_address = env_or("TESSARY_RELAY_IDLE_PER_ADDRESS", 24);
  const std::size_t budget_mib = env_or("TESSARY_RELAY_IDLE_BUDGET_MIB", 16);
  rlimit files{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &files);
  Io io(4);
  RelayProcess relay({"--buffer-budget-mib", std::to_string(budget_mib), "--max-per-address",
                      std::to_string(per_address)});
  const std::size_t before = testing::resident_kib(relay.pid());
  MovingLane honest(io, relay);
  ASSERT_TRUE(honest.moves(256 << 10));

  std::mutex mu;
  std::vector<testing::RawClient> idle;
  std::vector<std::string> refusals;
  std::vector<std::shared_ptr<quic::Endpoint>> endpoints;
  for (std::size_t a = 0; a < n_addresses; ++a) {
    const std::string ip = "127.0.1." + std::to_string(a + 1);
    endpoints.push_back(testing::loopback_endpoint(io.ex(), ip.c_str()));
    ASSERT_TRUE(endpoints.back()) << ip;
  }
  const std::size_t attempts = n_addresses * per_address;
  std::atomic<std::size_t> next{0}, finished{0};
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
  auto worker = [&]() -> asio::awaitable<void> {
    for (std::size_t i = next++; i < attempts; i = next++) {
      // An attempt that got no answer at all (a busy machine) is made again, at most twice more.
      std::optional<quic::QResult<testing::RawClient>> c;
      for (int tries = 0; tries < 3; ++tries) {
        c = co_await rt::with_timeout(30s, testing::raw_client_on(endpoints[i % n_addresses], relay.port(),
                                                                  Role::Controller, "idle", relay_transport_config()));
        if (c && (*c || c->error().kind != quic::ErrorKind::idle_timeout)) break;
      }
      {
        std::lock_guard lock(mu);
        if (c && *c) {
          idle.push_back(std::move(**c));
        } else {
          refusals.push_back(!c ? "no answer within 30 s" : c->error().reason);
        }
      }
      ++finished;
    }
  };
  for (int i = 0; i < 32; ++i) asio::co_spawn(asio::make_strand(io.ex()), worker(), asio::detached);
  for (int i = 0; i < 60000 && finished != attempts; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(finished, attempts);

  // A few of the budget's checks with every connection in.
  EXPECT_TRUE(honest.moves(1 << 20)) << "received " << honest.received();
  const std::size_t during = testing::resident_kib(relay.pid());
  EXPECT_TRUE(honest.finish()) << "received " << honest.received();
  {
    std::lock_guard lock(mu);
    std::printf("relay with %zu idle connections (%zu refused), budget %zu MiB: before %zu KiB, during %zu KiB\n",
                idle.size(), refusals.size(), budget_mib, before, during);
    // The connections' share of the budget is spent before the caps on addresses are reached.
    EXPECT_FALSE(refusals.empty());
    for (const auto& why : refusals) EXPECT_EQ(why, "too many connections");
    for (auto& c : idle) c.conn->close(0, "");
  }
  if (!testing::kMemoryFiguresMeanNothing) {
    EXPECT_LT(during, before + (budget_mib << 10));
  }
  for (auto& e : endpoints) e->close();
}

// A client that asks and asks and reads no answer (4 KiB of answers taken at most), holding little
// of its own beyond what the relay grants its control stream.
struct Stuffer {
  testing::RawClient client;
  std::atomic<std::uint64_t> handed{0};
  std::atomic<bool> done{false};
  // What the relay acknowledged of its requests.
  std::uint64_t taken() const {
    auto h = handed.load();
    auto b = client.control.send->buffered();
    return h > b ? h - b : 0;
  }
};

asio::awaitable<void> stuff(std::shared_ptr<Stuffer> st) {
  auto batch = logins(1000);
  for (;;) {
    auto w = co_await st->client.control.send->write(batch);
    if (!w) break;
    st->handed += batch.size();
  }
  st->done = true;
}

// `n` stuffers, asking from the start; fewer when the relay refused one.
std::vector<std::shared_ptr<Stuffer>> start_stuffers(Io& io, RelayProcess& relay, std::size_t n) {
  auto transport = relay_transport_config();
  transport.stream_window = 4096;
  transport.connection_window = 16384;
  transport.stream_send_buffer = 64 << 10;
  std::vector<std::shared_ptr<Stuffer>> stuffers;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = io.run(testing::raw_client(relay.port(), Role::Controller, "stuffer", transport));
    if (!c) break;
    auto st = std::make_shared<Stuffer>();
    st->client = std::move(*c);
    stuffers.push_back(st);
  }
  for (auto& st : stuffers) asio::co_spawn(asio::make_strand(io.ex()), stuff(st), asio::detached);
  return stuffers;
}

// Waits until the relay takes no more of what the stuffers send (two seconds without a byte more)
// and returns what it took.
std::uint64_t until_nothing_more_is_taken(const std::vector<std::shared_ptr<Stuffer>>& stuffers) {
  std::uint64_t taken = 0;
  for (int still = 0, i = 0; still < 20 && i < 1200; ++i) {
    std::this_thread::sleep_for(100ms);
    std::uint64_t now = 0;
    for (auto& st : stuffers) now += st->taken();
    still = now == taken ? still + 1 : 0;
    taken = now;
  }
  return taken;
}

// A client that asks and asks and reads no answer: once its answers fill the relay's queue for it,
// the relay reads no more of its requests until the reply limit ends it, and meanwhile the client
// can fill whatever the relay grants its control stream. Many such clients at once, beside an
// honest session: the relay holds little for each, the session moves and a new pair meets. The
// reply limit is long, so that they are measured while they wait. TESSARY_RELAY_STUFFERS sets how
// many there are (16).
TEST(RelayBounds, ClientsStuffingTheirControlStreamsWhileTheirAnswersWaitHoldLittle) {
  const std::size_t n_clients = env_or("TESSARY_RELAY_STUFFERS", 16);
  Io io(4);
  // The requests' budget is set out of the way: this is about what clients whose answers wait
  // leave in their control streams.
  RelayProcess relay({"--reply-limit-ms", "600000", "--request-limits", kNoRequestLimits});
  const std::size_t before = testing::resident_kib(relay.pid());
  MovingLane honest(io, relay);
  ASSERT_TRUE(honest.moves(256 << 10));

  auto stuffers = start_stuffers(io, relay, n_clients);
  ASSERT_EQ(stuffers.size(), n_clients);
  const std::uint64_t taken = until_nothing_more_is_taken(stuffers);
  const std::size_t during = testing::resident_kib(relay.pid());
  std::printf("relay with %zu clients stuffing their control streams (%llu KiB of requests taken): before %zu KiB, "
              "during %zu KiB\n",
              n_clients, static_cast<unsigned long long>(taken >> 10), before, during);
  for (auto& st : stuffers) EXPECT_FALSE(st->done) << "a stuffer was closed before its reply limit";
  EXPECT_TRUE(honest.moves(1 << 20)) << "received " << honest.received();
  EXPECT_TRUE(testing::host_and_controller_meet(io, relay));
  if (!testing::kMemoryFiguresMeanNothing) {
    // Each holds its control stream's window and send buffer: 1 MiB each is far more than that.
    EXPECT_LT(during, before + n_clients * (1 << 10) + (8 << 10));
  }
  EXPECT_TRUE(honest.finish()) << "received " << honest.received();
  for (auto& st : stuffers) st->client.conn->close(0, "");
}


// Connections that hold much leave room for fewer: once those in take the connections' share of
// the budget, a newcomer gets in only in place of a connection of an address holding at least two
// more than its own. Here all come from one address, within its request budget (set out of the
// way), so there is nobody to make room: newcomers beyond the share are refused, not let in up to
// the relay's count of connections by their estimate (64 here), and no connection already in is
// closed for what the memory measure says.
TEST(RelayBounds, NewcomersPastTheMemoryShareAreRefusedWhenNobodyCanMakeRoom) {
  if (testing::kMemoryFiguresMeanNothing)
    GTEST_SKIP() << "a sanitized relay doesn't measure what its connections take";
  Io io(4);
  RelayProcess relay({"--buffer-budget-mib", "16", "--reply-limit-ms", "600000", "--request-limits",
                      kNoRequestLimits});
  auto stuffers = start_stuffers(io, relay, 24);
  ASSERT_EQ(stuffers.size(), 24u);
  until_nothing_more_is_taken(stuffers);
  // A few of the budget's checks with the stuffers' memory counted.
  std::this_thread::sleep_for(500ms);

  constexpr std::size_t kNewcomers = 30;
  // Shared with the newcomers' coroutines, which may outlive this scope should the test fail.
  struct Tally {
    std::mutex mu;
    std::vector<testing::RawClient> in;
    std::vector<std::string> refusals;
    std::atomic<std::size_t> finished{0};
  };
  auto tally = std::make_shared<Tally>();
  auto newcomer = [](std::shared_ptr<Tally> t, std::uint16_t port) -> asio::awaitable<void> {
    auto endpoint = testing::loopback_endpoint(co_await asio::this_coro::executor);
    auto c = co_await rt::with_timeout(
        30s, testing::raw_client_on(endpoint, port, Role::Controller, "idle", relay_transport_config()));
    std::optional<std::string> refused;
    if (!c) {
      refused = "no answer within 30 s";
    } else if (!*c) {
      refused = c->error().reason;
    } else {
      (*c)->own_endpoint = endpoint;
      if (auto closed = co_await rt::with_timeout(5s, (*c)->conn->closed())) refused = closed->reason;
    }
    {
      std::lock_guard lock(t->mu);
      if (refused)
        t->refusals.push_back(*refused);
      else
        t->in.push_back(std::move(**c));
    }
    ++t->finished;
  };
  for (std::size_t i = 0; i < kNewcomers; ++i)
    asio::co_spawn(asio::make_strand(io.ex()), newcomer(tally, relay.port()), asio::detached);
  for (int i = 0; i < 6000 && tally->finished != kNewcomers; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tally->finished, kNewcomers);

  std::lock_guard lock(tally->mu);
  std::printf("beside 24 stuffers, %zu of %zu newcomers let in\n", tally->in.size(), kNewcomers);
  EXPECT_FALSE(tally->refusals.empty());
  for (const auto& why : tally->refusals) EXPECT_EQ(why, "too many connections");
  for (auto& st : stuffers) EXPECT_FALSE(st->done) << "a stuffer was closed though its address is within its budget";
  for (auto& c : tally->in) c.conn->close(0, "");
  for (auto& st : stuffers) st->client.conn->close(0, "");
}
}  // namespace
}  // namespace tessary::link
