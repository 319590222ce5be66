// Hostile clients against tessary-relay on loopback: each is held to its bound, and a
// well-behaved host and controller still register and meet while it runs and after it has gone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/rt/timeout.h"
#include "link/session/lanes.h"
#include "link/transport/relay_connection.h"
#include "proto/relay.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Client;
using testing::Io;
using testing::RawClient;
using testing::RelayProcess;

void print_memory(const char* what, std::size_t before, std::size_t during, std::size_t after) {
  if (testing::kMemoryFiguresMeanNothing) return;
  std::printf("%s: relay resident memory before %zu KiB, during %zu KiB, after %zu KiB\n", what, before, during, after);
}

// Polls `done` every 10 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// How many of `clients` the relay answers: a request each (a code nobody holds), all at once, each
// given 10 s for its reply. Each probe holds the clients and the counts, so a probe still running
// when the wait gives up reads nothing that has gone.
std::size_t answering(Io& io, const std::shared_ptr<std::vector<RawClient>>& clients) {
  struct Counts {
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> done{0};
  };
  auto counts = std::make_shared<Counts>();
  for (std::size_t i = 0; i < clients->size(); ++i) {
    asio::co_spawn(
        asio::make_strand(io.ex()),
        [](std::shared_ptr<std::vector<RawClient>> all, std::size_t i, std::shared_ptr<Counts> counts) -> asio::awaitable<void> {
          RawClient& c = (*all)[i];
          proto::ClientMsg::Connect probe;
          probe.req_id = 7;
          probe.code = 999999;
          auto replied = co_await rt::with_timeout(10s, [](RawClient* c, proto::Bytes bytes) -> asio::awaitable<bool> {
            if (!co_await c->control.send->write(bytes)) co_return false;
            // The relay's hello comes first, then the answer.
            for (int frames = 0; frames < 4; ++frames) {
              auto f = co_await read_frame(*c->control.recv, proto::kRelayFrameMax);
              if (!f || !*f) co_return false;
              auto m = proto::decode_server_msg(**f);
              if (m && std::holds_alternative<proto::ServerMsg::ConnectResult>(m->v)) co_return true;
            }
            co_return false;
          }(&c, proto::encode_client_msg({probe})));
          if (replied && *replied) ++counts->answered;
          ++counts->done;
        }(clients, i, counts),
        asio::detached);
  }
  EXPECT_TRUE(eventually([&] { return counts->done == clients->size(); }, 60s));
  return counts->answered;
}

// 2,000 connections from one address (127.0.0.2, so that the well-behaved pair on 127.0.0.1
// is counted apart): the relay keeps the per-address bound's worth open and refuses the others
// with the reason.
TEST(RelayHostile, TwoThousandConnectionsFromOneAddress) {
  rlimit files{4096, 4096};
  setrlimit(RLIMIT_NOFILE, &files);
  Io io(4);
  RelayProcess relay;  // 256 connections per address
  constexpr int kAttempts = 2000;
  const std::size_t before = testing::resident_kib(relay.pid());
  auto endpoint = testing::loopback_endpoint(io.ex(), "127.0.0.2");
  ASSERT_TRUE(endpoint);

  std::mutex mu;
  auto crowd = std::make_shared<std::vector<RawClient>>();
  std::vector<RawClient>& admitted = *crowd;
  std::vector<std::string> refusals;
  std::atomic<int> finished{0};
  // An attempt that got no answer at all (its handshake timed out while the machine was busy)
  // is made again, at most twice more, and counted: the bound is about what the relay answers,
  // not about how soon.
  std::atomic<int> unanswered{0};
  // Sixty-four attempts at a time, each attempt on a strand of its own.
  std::atomic<int> next{0};
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = next++; i < kAttempts; i = next++) {
      std::optional<quic::QResult<RawClient>> c;
      for (int tries = 0; tries < 3; ++tries) {
        c = co_await rt::with_timeout(
            30s, testing::raw_client_on(endpoint, relay.port(), Role::Controller, "crowd", relay_transport_config()));
        if (c && (*c || c->error().kind != quic::ErrorKind::idle_timeout)) break;
        ++unanswered;
      }
      {
        std::lock_guard lock(mu);
        if (c && *c)
          admitted.push_back(std::move(**c));
        else
          refusals.push_back(!c ? "no answer within 30 s" : c->error().reason);
      }
      ++finished;
    }
  };
  for (int i = 0; i < 64; ++i) asio::co_spawn(asio::make_strand(io.ex()), worker(), asio::detached);
  ASSERT_TRUE(eventually([&] { return finished == kAttempts; }, 600s));
  if (unanswered) std::printf("attempts made again after no answer: %d\n", unanswered.load());

  const std::size_t during = testing::resident_kib(relay.pid());
  EXPECT_TRUE(testing::host_and_controller_meet(io, relay));
  {
    std::lock_guard lock(mu);
    // On a slow machine the relay may give up admitted connections (a hello too late, say) and
    // their close packets may be lost on a busy loopback: this end still thinks them open while
    // their places went to later attempts. What the relay holds is what it answers; no new
    // connections come from this address meanwhile.
    EXPECT_LE(answering(io, crowd), 256u);
    EXPECT_GE(admitted.size(), 256u);
    EXPECT_EQ(refusals.size(), std::size_t{kAttempts} - admitted.size());
    for (const auto& why : refusals) EXPECT_EQ(why, "too many connections from this address");
    for (auto& c : admitted) c.conn->close(0, "");
    crowd.reset();  // a probe that outlived its wait keeps its share
  }
  endpoint->close();
  EXPECT_TRUE(testing::host_and_controller_meet_within(io, relay, 10s));
  print_memory("2,000 connections", before, during, testing::settled_kib(relay.pid(), before));
}

// A member of a session opens every lane it may and never completes a header: the relay gives
// each up after the header's time limit and stops it, which returns the stream credit, so the
// client can open as many again, and the session itself goes on.
TEST(RelayHostile, LanesWhoseHeaderNeverComes) {
  Io io(4);
  RelayProcess relay;
  const std::size_t before = testing::resident_kib(relay.pid());
  Client host = testing::connect_client(io, relay, Role::Host, "host-machine",
                                        proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
  Client member = testing::connect_client(io, relay, Role::Controller, "half-headers");
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto session = io.run([&]() -> asio::awaitable<std::optional<std::uint64_t>> {
    auto reg = co_await rt::with_timeout(10s, host.next());
    if (!reg || !*reg) co_return std::nullopt;
    proto::ClientMsg::Connect c;
    c.code = std::get<proto::ServerMsg::Registered>((*reg)->v).code;
    if (!co_await member.send({c})) co_return std::nullopt;
    auto r = co_await rt::with_timeout(10s, member.next());
    if (!r || !*r) co_return std::nullopt;
    auto& grant = std::get<proto::ServerMsg::ConnectResult>((*r)->v).grant;
    if (!grant) co_return std::nullopt;
    co_return grant->session_id;
  }());
  ASSERT_TRUE(session);

  // Every stream the relay allows at once, each with 8 of the header's 16 bytes; then as many
  // again once the relay has stopped them.
  auto header = encode_lane_header(*session, LaneKind::Video);
  const std::vector<std::uint8_t> half(header.begin(), header.begin() + 8);
  std::size_t during = 0;
  for (int round = 0; round < 2; ++round) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto stopped = io.run([&]() -> asio::awaitable<int> {
      std::vector<std::unique_ptr<quic::SendStream>> lanes;
      for (int i = 0; i < 256; ++i) {
        auto s = co_await rt::with_timeout(10s, member.conn().open_uni());
        if (!s || !*s) break;
        if (!co_await (**s)->write(half)) break;
        lanes.push_back(std::move(**s));
      }
      int n = 0;
      for (auto& l : lanes) {
        auto acked = co_await rt::with_timeout(20s, l->wait_acked());
        n += acked && !*acked && acked->error().kind == quic::ErrorKind::stream_stopped;
      }
      co_return n;
    }());
    EXPECT_EQ(stopped, 256) << "round " << round;
    during = std::max(during, testing::resident_kib(relay.pid()));
    EXPECT_TRUE(testing::host_and_controller_meet(io, relay));
  }

  // The session still carries a whole lane.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto passed = io.run([&]() -> asio::awaitable<bool> {
    auto lane = co_await open_lane(member.conn(), *session, LaneKind::Control);
    if (!lane) co_return false;
    std::vector<std::uint8_t> hello{1, 2, 3};
    if (!co_await (*lane)->write(hello) || !(*lane)->finish()) co_return false;
    auto s = co_await rt::with_timeout(10s, host.conn().accept_uni());
    if (!s || !*s) co_return false;
    auto in = co_await read_lane_header(std::move(**s));
    if (!in) co_return false;
    std::vector<std::uint8_t> got(3);
    auto n = co_await rt::with_timeout(10s, in->stream->read(got));
    co_return n && *n && **n == 3 && got == hello;
  }());
  EXPECT_TRUE(passed);
  member.conn().close(0, "");
  host.conn().close(0, "");
  EXPECT_TRUE(testing::host_and_controller_meet(io, relay));
  print_memory("lanes without a header", before, during, testing::settled_kib(relay.pid(), before));
}

}  // namespace
}  // namespace tessary::link
