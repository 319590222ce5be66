// The QUIC layer's behaviour, run against the real endpoint on 127.0.0.1 and against the in-memory
// pair where the behaviour applies to both.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <numeric>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/testing/memory_quic.h"
#include "tests/fixtures/wait.h"

namespace tessary::link::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using namespace boost::asio::experimental::awaitable_operators;

const Address kLoopback{proto::IpAddr::v4(127, 0, 0, 1), 0};
const std::string kAlpn = "tessary/1";

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<QResult<Bytes>> read_all(RecvStream& s) {
  Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Keeps writing until the stream refuses (the peer's STOP_SENDING takes a round trip to arrive).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<QStatus> write_until_refused(SendStream& s) {
  QStatus w;
  for (int i = 0; i < 200 && w; ++i) {
    w = co_await s.write(as_bytes("more"sv));
    if (w) co_await sleep_for(10ms);
  }
  co_return w;
}

struct PairOptions {
  std::uint64_t max_uni = 256;
  std::uint64_t max_bidi = 4;
  std::chrono::milliseconds idle_timeout{10000};
  std::chrono::milliseconds keep_alive{2000};
  std::uint64_t stream_window = 16u << 20;
};

// Makes a connected (client, server) pair of one implementation.
class Harness {
 public:
  virtual ~Harness() = default;
  virtual std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> make(asio::any_io_executor ex,
                                                                                    PairOptions o) = 0;
  virtual bool real() const = 0;
  virtual void idle_out(Connection& c) = 0;
};

TransportSettings settings_for(const PairOptions& o) {
  TransportSettings t;
  t.max_streams_uni = o.max_uni;
  t.max_streams_bidi = o.max_bidi;
  t.idle_timeout = o.idle_timeout;
  t.keep_alive = o.keep_alive;
  t.stream_window = o.stream_window;
  t.initial_rtt = 10ms;
  return t;
}

class UdpHarness : public Harness {
 public:
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> make(asio::any_io_executor ex,
                                                                            PairOptions o) override {
    auto cert = generate_self_signed("tessary");
    EXPECT_TRUE(cert.has_value());
    server_ = *Endpoint::create(ex, *UdpSocket::bind(kLoopback));
    client_ = *Endpoint::create(ex, *UdpSocket::bind(kLoopback));
    ServerConfig sc{cert->identity, {kAlpn}, {}, settings_for(o)};
    EXPECT_TRUE(server_->listen(sc).has_value());
    ClientConfig cc;
    cc.server_name = "tessary";
    cc.alpn = {kAlpn};
    Fingerprint fp = cert->fingerprint;
    cc.verify = [fp](const PeerCertificate& pc) { return pc.fingerprint == fp; };
    cc.transport = settings_for(o);
    auto to = *server_->local_address();
    auto fut = asio::co_spawn(
        asio::make_strand(ex),
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
        [&]() -> asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> {
          auto c = co_await client_->connect(to, cc);
          EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
          auto s = co_await server_->accept();
          EXPECT_TRUE(s.has_value());
          co_return std::pair{c.value_or(nullptr), s.value_or(nullptr)};
        },
        asio::use_future);
    return tessary::testing::get_within(fut, 10s, "the connection pair");
  }
  bool real() const override { return true; }
  void idle_out(Connection&) override {}

 private:
  std::shared_ptr<Endpoint> server_, client_;
};

class MemoryHarness : public Harness {
 public:
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> make(asio::any_io_executor ex,
                                                                            PairOptions o) override {
    MemoryOptions m;
    m.max_streams_uni = o.max_uni;
    m.max_streams_bidi = o.max_bidi;
    m.stream_window = o.stream_window;
    return memory_pair(ex, m);
  }
  bool real() const override { return false; }
  void idle_out(Connection& c) override { memory_idle_timeout(c); }
};

class Behaviour : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "udp")
      harness_ = std::make_unique<UdpHarness>();
    else
      harness_ = std::make_unique<MemoryHarness>();
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    harness_.reset();
    pool_.join();
  }
  void connect(PairOptions o = {}) { std::tie(client_, server_) = harness_->make(pool_.get_executor(), o); }

  // Runs a test body on a strand of the pool, failing rather than hanging.
  void run(std::function<asio::awaitable<void>()> body) {
    auto fut = asio::co_spawn(asio::make_strand(pool_), std::move(body), asio::use_future);
    tessary::testing::get_within(fut, 30s, "the test's body");
  }

  asio::thread_pool pool_{4};
  std::unique_ptr<Harness> harness_;
  std::shared_ptr<Connection> client_, server_;
};

TEST_P(Behaviour, UniStreamsBothWaysWithFin) {
  connect();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    for (auto [from, to] : {std::pair{client_, server_}, std::pair{server_, client_}}) {
      auto s = co_await from->open_uni();
      EXPECT_TRUE(s.has_value());
      Bytes data = pattern(300000, 1);
      EXPECT_TRUE((co_await (*s)->write(data)).has_value());
      EXPECT_TRUE((*s)->finish().has_value());
      auto r = co_await to->accept_uni();
      EXPECT_TRUE(r.has_value());
      auto got = co_await read_all(**r);
      EXPECT_TRUE(got.has_value());
      EXPECT_EQ(*got, data);
      EXPECT_TRUE((co_await (*s)->wait_acked()).has_value());
      // Writing after FIN is refused.
      auto again = co_await (*s)->write(as_bytes("x"sv));
      EXPECT_EQ(again.error().kind, ErrorKind::stream_closed);
    }
  });
}

// A shared buffer goes out without a copy: the stream holds it, across several pieces, until the
// peer acknowledged the last of it.
TEST_P(Behaviour, SharedWriteHoldsTheBufferUntilAcknowledged) {
  connect();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    auto s = co_await client_->open_uni();
    EXPECT_TRUE(s.has_value());
    auto data = std::make_shared<const Bytes>(pattern(300000, 3));
    EXPECT_TRUE((co_await (*s)->write_shared(data)).has_value());
    EXPECT_TRUE((*s)->finish().has_value());
    auto r = co_await server_->accept_uni();
    EXPECT_TRUE(r.has_value());
    auto got = co_await read_all(**r);
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(*got, *data);
    EXPECT_TRUE((co_await (*s)->wait_acked()).has_value());
    EXPECT_EQ(data.use_count(), 1);
  });
}

TEST_P(Behaviour, BidiStreamsBothWays) {
  connect();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    for (auto [from, to] : {std::pair{client_, server_}, std::pair{server_, client_}}) {
      auto bi = co_await from->open_bi();
      EXPECT_TRUE(bi.has_value());
      EXPECT_TRUE((co_await bi->send->write(as_bytes("ping"sv))).has_value());
      EXPECT_TRUE(bi->send->finish().has_value());
      auto peer = co_await to->accept_bi();
      EXPECT_TRUE(peer.has_value());
      auto got = co_await read_all(*peer->recv);
      EXPECT_EQ(std::string(got->begin(), got->end()), "ping");
      EXPECT_TRUE((co_await peer->send->write(as_bytes("pong"sv))).has_value());
      EXPECT_TRUE(peer->send->finish().has_value());
      auto back = co_await read_all(*bi->recv);
      EXPECT_EQ(std::string(back->begin(), back->end()), "pong");
    }
  });
}

TEST_P(Behaviour, ResetAndStopAreSeenByThePeer) {
  connect();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    // RESET_STREAM: the reader gets the code.
    auto s = co_await client_->open_uni();
    EXPECT_TRUE((co_await (*s)->write(as_bytes("partial"sv))).has_value());
    auto r = co_await server_->accept_uni();
    EXPECT_TRUE(r.has_value());
    (*s)->reset(7);
    QResult<std::size_t> n;
    std::uint8_t buf[64];
    do n = co_await (*r)->read_some(buf);
    while (n && *n > 0);
    EXPECT_FALSE(n.has_value());
    EXPECT_EQ(n.error().kind, ErrorKind::stream_reset);
    EXPECT_EQ(n.error().code, 7u);

    // STOP_SENDING: the writer's next writes fail with the code.
    auto s2 = co_await server_->open_uni();
    EXPECT_TRUE((co_await (*s2)->write(as_bytes("hello"sv))).has_value());
    auto r2 = co_await client_->accept_uni();
    EXPECT_TRUE(r2.has_value());
    (*r2)->stop(9);
    QStatus w = co_await write_until_refused(**s2);
    EXPECT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, ErrorKind::stream_stopped);
    EXPECT_EQ(w.error().code, 9u);
  });
}

// ngtcp2 may still copy from the frames it sent before a reset until it closes the stream: a
// reset stream's bytes stay held until then (they were freed at once, and a retransmission or a
// probe read freed memory), and leave once the reset is acknowledged. The peer doesn't read, so
// bytes are still in flight or waiting for credit when the reset comes.
TEST_P(Behaviour, AResetStreamsBytesStayUntilTheStreamCloses) {
  if (!harness_->real()) GTEST_SKIP() << "the double keeps no bytes in flight";
  connect();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    auto s = co_await client_->open_uni();
    EXPECT_TRUE(s.has_value());
    auto data = std::make_shared<const Bytes>(pattern(1 << 20, 5));
    auto n = co_await (*s)->write_some_shared(data, std::span<const std::uint8_t>(*data));
    EXPECT_TRUE(n.has_value() && *n > 0);
    (*s)->reset(3);
    EXPECT_GT(data.use_count(), 1);
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 3000 && data.use_count() > 1; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(data.use_count(), 1);
  });
}

// Waits end by cancellation the way the runtime's own waits do, so a time limit wraps them, and
// a wait that was cut short takes nothing away from the next one.
TEST_P(Behaviour, TimeLimitsWrapWaits) {
  connect();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    auto none = co_await rt::with_timeout(50ms, server_->accept_uni());
    EXPECT_FALSE(none.has_value());
    auto s = co_await client_->open_uni();
    EXPECT_TRUE((co_await (*s)->write(as_bytes("a"sv))).has_value());
    auto r = co_await rt::with_timeout(10s, server_->accept_uni());
    EXPECT_TRUE(r && *r);
    std::uint8_t buf[8];
    auto first = co_await rt::with_timeout(10s, (**r)->read_some(buf));
    EXPECT_TRUE(first && *first && **first == 1);
    auto empty = co_await rt::with_timeout(50ms, (**r)->read_some(buf));
    EXPECT_FALSE(empty.has_value());
    auto dg = co_await rt::with_timeout(50ms, server_->read_datagram());
    EXPECT_FALSE(dg.has_value());
    auto closed = co_await rt::with_timeout(50ms, server_->closed());
    EXPECT_FALSE(closed.has_value());

    EXPECT_TRUE((co_await (*s)->write(as_bytes("bc"sv))).has_value());
    EXPECT_TRUE((*s)->finish().has_value());
    auto rest = co_await read_all(***r);
    EXPECT_TRUE(rest.has_value());
    EXPECT_EQ(std::string(rest->begin(), rest->end()), "bc");
  });
}

// A dropped send handle finishes its stream; a dropped receive handle stops the peer's writer.
TEST_P(Behaviour, DroppedHandlesFinishAndStop) {
  connect();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    {
      auto s = co_await client_->open_uni();
      EXPECT_TRUE((co_await (*s)->write(as_bytes("last words"sv))).has_value());
    }
    auto r = co_await server_->accept_uni();
    auto got = co_await read_all(**r);
    EXPECT_EQ(std::string(got->begin(), got->end()), "last words");

    auto s2 = co_await server_->open_uni();
    EXPECT_TRUE((co_await (*s2)->write(as_bytes("unwanted"sv))).has_value());
    {
      auto r2 = co_await client_->accept_uni();
      EXPECT_TRUE(r2.has_value());
    }
    QStatus w = co_await write_until_refused(**s2);
    EXPECT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, ErrorKind::stream_stopped);
  });
}

TEST_P(Behaviour, DatagramsBothWaysAndOversizedRefused) {
  connect();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    auto max = client_->max_datagram_size();
    EXPECT_TRUE(max.has_value());
    EXPECT_GE(*max, 1000u);
    for (auto [from, to] : {std::pair{client_, server_}, std::pair{server_, client_}}) {
      Bytes d = pattern(1000, 3);
      // Datagrams may be lost even on loopback: send until one arrives.
      QResult<Bytes> got;
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(from->send_datagram(d).has_value());
        using namespace asio::experimental::awaitable_operators;
        auto r = co_await (to->read_datagram() || sleep_for(200ms));
        if (r.index() == 0) {
          got = std::get<0>(r);
          break;
        }
      }
      EXPECT_TRUE(got.has_value());
      EXPECT_EQ(*got, d);
      auto big = from->send_datagram(Bytes(*from->max_datagram_size() + 1));
      EXPECT_FALSE(big.has_value());
      EXPECT_EQ(big.error().kind, ErrorKind::datagram_too_large);
    }
  });
}

TEST_P(Behaviour, ApplicationCloseCarriesCodeAndReason) {
  connect();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    auto pending = co_await server_->open_uni();  // a stream left open sees the close too
    client_->close(42, "bye");
    auto why = co_await server_->closed();
    EXPECT_EQ(why.kind, ErrorKind::application);
    EXPECT_EQ(why.code, 42u);
    EXPECT_EQ(why.reason, "bye");
    EXPECT_TRUE(why.remote);
    auto mine = client_->close_reason();
    EXPECT_TRUE(mine.has_value());
    EXPECT_EQ(mine->kind, ErrorKind::closed);
    auto w = co_await (*pending)->write(as_bytes("late"sv));
    EXPECT_FALSE(w.has_value());
    auto acc = co_await server_->accept_uni();
    EXPECT_EQ(acc.error().kind, ErrorKind::application);
  });
}

TEST_P(Behaviour, IdleTimeoutEndsBothSides) {
  connect({.idle_timeout = 400ms, .keep_alive = 0ms});
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    harness_->idle_out(*client_);
    auto a = co_await client_->closed();
    auto b = co_await server_->closed();
    EXPECT_EQ(a.kind, ErrorKind::idle_timeout);
    EXPECT_EQ(b.kind, ErrorKind::idle_timeout);
  });
}

TEST_P(Behaviour, KeepAliveHoldsAnIdleConnection) {
  if (!harness_->real()) GTEST_SKIP() << "no clock in the in-memory pair";
  connect({.idle_timeout = 400ms, .keep_alive = 100ms});
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    // Counted, not timed: with nothing to say, the client sends a keep-alive every 100 ms and
    // acknowledges the server's, so 20 packets span about a second, over twice the idle time-out,
    // however slowly the machine runs.
    auto start = client_->stats().packets_sent;
    for (int i = 0; i < 1000 && client_->stats().packets_sent < start + 20 && !client_->close_reason(); ++i)
      co_await sleep_for(10ms);
    EXPECT_GE(client_->stats().packets_sent, start + 20);
    EXPECT_FALSE(client_->close_reason().has_value());
    EXPECT_FALSE(server_->close_reason().has_value());
  });
}

// More streams than the peer allows at once, each opened and finished after the previous one.
TEST_P(Behaviour, SequentialUniStreamsGetCreditBack) {
  connect({.max_uni = 16});
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      using namespace asio::experimental::awaitable_operators;
      auto opened = co_await (client_->open_uni() || sleep_for(5s));
      EXPECT_EQ(opened.index(), 0u) << "stream " << i << " blocked";
      if (opened.index() != 0) co_return;
      auto& s = std::get<0>(opened);
      std::string msg = "lane " + std::to_string(i);
      EXPECT_TRUE((co_await (*s)->write(as_bytes(msg))).has_value());
      EXPECT_TRUE((*s)->finish().has_value());
      auto r = co_await server_->accept_uni();
      auto got = co_await read_all(**r);
      EXPECT_EQ(std::string(got->begin(), got->end()), msg);
    }
  });
}

TEST_P(Behaviour, StreamLimitMakesOpenWait) {
  connect({.max_uni = 2});
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    auto a = co_await client_->open_uni();
    auto b = co_await client_->open_uni();
    // Stream frames must reach the peer for it to count them; write a byte on each.
    co_await (*a)->write(as_bytes("a"sv));
    co_await (*b)->write(as_bytes("b"sv));
    using namespace asio::experimental::awaitable_operators;
    auto third = co_await (client_->open_uni() || sleep_for(300ms));
    EXPECT_EQ(third.index(), 1u) << "a third stream opened beyond the limit";
    (*a)->finish();
    auto ra = co_await server_->accept_uni();
    co_await read_all(**ra);
    auto later = co_await (client_->open_uni() || sleep_for(5s));
    EXPECT_EQ(later.index(), 0u);
  });
}

// A writer waits while the reader doesn't read, and goes on when it does. Proven by the bytes
// held: once the reader's window is full, the writer has handed over no more than the two ends
// can hold, however long it ran.
TEST_P(Behaviour, WriteWaitsForTheReader) {
  // Windows small enough that a sanitized build moves the bytes quickly.
  const std::uint64_t window = 1u << 20;
  connect({.stream_window = window});
  const std::uint64_t send_buffer = harness_->real() ? TransportSettings{}.stream_send_buffer : 0;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run([&]() -> asio::awaitable<void> {
    auto s = co_await client_->open_uni();
    Bytes data = pattern(8 << 20, 5);  // more than the window and the send buffer together
    std::uint64_t handed_over = 0;  // both coroutines run on this strand
    using namespace asio::experimental::awaitable_operators;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
    auto write = [&]() -> asio::awaitable<QStatus> {
      while (handed_over < data.size()) {
        auto n = co_await (*s)->write_some(std::span<const std::uint8_t>(data).subspan(handed_over));
        if (!n) co_return std::unexpected(n.error());
        handed_over += *n;
      }
      co_return (*s)->finish();
    };
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
    auto read = [&]() -> asio::awaitable<QResult<Bytes>> {
      auto r = co_await server_->accept_uni();
      if (!r) co_return std::unexpected(r.error());
      for (int i = 0; i < 3000 && (*r)->buffered() < window; ++i) co_await sleep_for(10ms);
      EXPECT_EQ((*r)->buffered(), window) << "the reader's window never filled";
      EXPECT_LE(handed_over, window + send_buffer);
      EXPECT_LE((*s)->buffered(), send_buffer);
      co_return co_await read_all(**r);
    };
    auto [w, got] = co_await (write() && read());
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
    if (!got) { ADD_FAILURE() << got.error().to_string(); co_return; }
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
  });
}

INSTANTIATE_TEST_SUITE_P(Quic, Behaviour, ::testing::Values("udp", "memory"),
                         [](const auto& info) { return info.param; });

// ----------------------------------------------------------------------------------------------
// The real endpoint only: TLS, certificates, ALPN, sockets.

class Udp : public ::testing::Test {
 protected:
  void TearDown() override { pool_.join(); }
  template <class T>
  T run(std::function<asio::awaitable<T>()> body) {
    auto fut = asio::co_spawn(asio::make_strand(pool_), std::move(body), asio::use_future);
    return tessary::testing::get_within(fut, 30s, "the test's body");
  }
  std::shared_ptr<Endpoint> endpoint() { return *Endpoint::create(pool_.get_executor(), *UdpSocket::bind(kLoopback)); }

  static ServerConfig server_config(const SelfSigned& cert) {
    ServerConfig sc;
    sc.identity = cert.identity;
    sc.alpn = {kAlpn};
    sc.transport.max_streams_bidi = 1;
    return sc;
  }
  static ClientConfig pinned(const Fingerprint& fp, std::vector<std::string> alpn = {kAlpn}) {
    ClientConfig cc;
    cc.server_name = "tessary";
    cc.alpn = std::move(alpn);
    cc.verify = [fp](const PeerCertificate& pc) { return pc.fingerprint == fp; };
    return cc;
  }

  asio::thread_pool pool_{4};
  SelfSigned cert_ = *generate_self_signed("tessary");
};

TEST_F(Udp, SelfSignedCertificatesDiffer) {
  auto other = generate_self_signed("tessary", KeyType::ed25519);
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EXPECT_NE(other->fingerprint, cert_.fingerprint);
  EXPECT_EQ(cert_.fingerprint, certificate_fingerprint(cert_.identity.cert_der));
  EXPECT_FALSE(cert_.identity.key_der.empty());
}

TEST_F(Udp, PinningAndAlpn) {
  auto server = endpoint();
  auto sc = server_config(cert_);
  sc.transport.handshake_timeout = 60s;  // far beyond the wait for a refusal below
  ASSERT_TRUE(server->listen(sc).has_value());
  auto client = endpoint();
  auto to = *server->local_address();
  Fingerprint wrong = cert_.fingerprint;
  wrong[0] ^= 1;
  struct Case {
    const char* name;
    ClientConfig config;
    std::optional<ErrorKind> failure;
  };
  std::vector<Case> cases = {
      {"pin matches", pinned(cert_.fingerprint, {"other/2", kAlpn}), std::nullopt},
      {"pin differs", pinned(wrong), ErrorKind::certificate},
      {"no common ALPN", pinned(cert_.fingerprint, {"other/2"}), ErrorKind::handshake},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run<QResult<std::shared_ptr<Connection>>>([&]() { return client->connect(to, c.config); });
    if (!c.failure) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ((*r)->alpn(), kAlpn);
      EXPECT_EQ((*r)->peer_fingerprint(), cert_.fingerprint);
      auto accepted = run<QResult<std::shared_ptr<Connection>>>([&]() { return server->accept(); });
      ASSERT_TRUE(accepted.has_value());
      EXPECT_EQ((*accepted)->alpn(), kAlpn);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.failure) << r.error().to_string();
      // The refusal reaches the server at once: its handshake doesn't linger until a time-out.
      std::size_t left = 1;
      for (int i = 0; i < 6000 && left > 0; ++i) {
        left = server->stats().handshakes;
        if (left > 0) std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(left, 0u);
    }
  }
}

TEST_F(Udp, MutualCertificates) {
  auto server = endpoint();
  auto sc = server_config(cert_);
  sc.client_auth.required = true;  // any certificate; judged after the handshake
  ASSERT_TRUE(server->listen(sc).has_value());
  auto client = endpoint();
  auto to = *server->local_address();
  auto mine = *generate_self_signed("tessary");

  auto with = pinned(cert_.fingerprint);
  with.identity = mine.identity;
  auto r = run<QResult<std::shared_ptr<Connection>>>([&]() { return client->connect(to, with); });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto accepted = run<QResult<std::shared_ptr<Connection>>>([&]() { return server->accept(); });
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)->peer_fingerprint(), mine.fingerprint);

  // Without a certificate the server refuses the client.
  auto without = pinned(cert_.fingerprint);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto refused = run<QResult<std::shared_ptr<Connection>>>([&]() -> asio::awaitable<QResult<std::shared_ptr<Connection>>> {
    auto c = co_await client->connect(to, without);
    if (!c) co_return c;
    // TLS 1.3 ends the client's handshake before the server judged its certificate.
    auto why = co_await (*c)->closed();
    co_return std::unexpected(why);
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::certificate) << refused.error().to_string();
  EXPECT_TRUE(refused.error().remote);

  // A server-side check can refuse a certificate as well.
  auto sc2 = server_config(cert_);
  sc2.client_auth = {.required = true, .check = [](const PeerCertificate&) { return false; }};
  ASSERT_TRUE(server->listen(sc2).has_value());
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto judged = run<QResult<std::shared_ptr<Connection>>>([&]() -> asio::awaitable<QResult<std::shared_ptr<Connection>>> {
    auto c = co_await client->connect(to, with);
    if (!c) co_return c;
    co_return std::unexpected(co_await (*c)->closed());
  });
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().kind, ErrorKind::certificate) << judged.error().to_string();
}

// The certificate check runs outside the endpoint's lock: a check that waits holds up no other
// connection of its endpoint, and one that calls into its endpoint doesn't deadlock.
TEST_F(Udp, SlowCertificateCheckHoldsUpNobody) {
  auto server = endpoint();
  ASSERT_TRUE(server->listen(server_config(cert_)).has_value());
  auto client = endpoint();
  auto to = *server->local_address();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> checking{false};
  auto slow = pinned(cert_.fingerprint);
  slow.verify = [&, fp = cert_.fingerprint](const PeerCertificate& pc) {
    (void)client->stats();
    checking = true;
    released.wait_for(20s);
    return pc.fingerprint == fp;
  };
  auto first = asio::co_spawn(asio::make_strand(pool_), client->connect(to, slow), asio::use_future);
  for (int i = 0; i < 6000 && !checking; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(checking.load());

  auto second = run<QResult<std::shared_ptr<Connection>>>([&]() { return client->connect(to, pinned(cert_.fingerprint)); });
  EXPECT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_TRUE(run<QResult<std::shared_ptr<Connection>>>([&]() { return server->accept(); }).has_value());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "finished before its check answered";

  release.set_value();
  auto r = tessary::testing::get_within(first, 10s, "the first connect once its check answered");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)->peer_fingerprint(), cert_.fingerprint);
}

// One socket carries a server connection and a client connection at the same time, and the program
// sends its own datagrams on it.
TEST_F(Udp, OneSocketServesBothRoles) {
  auto a = endpoint();
  auto b = endpoint();
  ASSERT_TRUE(a->listen(server_config(cert_)).has_value());
  auto cert_b = *generate_self_signed("tessary");
  ASSERT_TRUE(b->listen(server_config(cert_b)).has_value());
  auto addr_a = *a->local_address();
  auto addr_b = *b->local_address();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run<int>([&]() -> asio::awaitable<int> {
    auto to_b = pinned(cert_b.fingerprint);
    auto to_a = pinned(cert_.fingerprint);
    auto ab = co_await a->connect(addr_b, to_b);
    auto ba = co_await b->connect(addr_a, to_a);
    EXPECT_TRUE(ab.has_value());
    EXPECT_TRUE(ba.has_value());
    auto at_b = co_await b->accept();
    auto at_a = co_await a->accept();
    EXPECT_TRUE(at_a.has_value());
    EXPECT_TRUE(at_b.has_value());
    // a→b on a's client connection, b→a on b's client connection.
    auto s1 = co_await (*ab)->open_uni();
    co_await (*s1)->write(as_bytes("from a"sv));
    (*s1)->finish();
    auto s2 = co_await (*ba)->open_uni();
    co_await (*s2)->write(as_bytes("from b"sv));
    (*s2)->finish();
    auto r1 = co_await (*at_b)->accept_uni();
    auto r2 = co_await (*at_a)->accept_uni();
    auto g1 = co_await read_all(**r1);
    auto g2 = co_await read_all(**r2);
    EXPECT_EQ(std::string(g1->begin(), g1->end()), std::string("from a"));
    EXPECT_EQ(std::string(g2->begin(), g2->end()), std::string("from b"));
    co_return 0;
  });

  // A raw datagram from the endpoint's socket reaches a plain socket.
  auto plain = *UdpSocket::bind(kLoopback);
  ASSERT_TRUE(a->socket()->send_to(as_bytes("punch"sv), *plain->local_address()).has_value());
  char buf[16];
  ssize_t n = -1;
  for (int i = 0; i < 6000 && n < 0; ++i) {
    n = ::recv(plain->native_handle(), buf, sizeof buf, 0);
    if (n < 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(std::string(buf, std::max<ssize_t>(n, 0)), "punch");
}

TEST_F(Udp, GarbageIsDroppedAndServiceGoesOn) {
  auto server = endpoint();
  ASSERT_TRUE(server->listen(server_config(cert_)).has_value());
  auto to = *server->local_address();
  auto junk = *UdpSocket::bind(kLoopback);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    Bytes b = pattern(1 + rng() % 1400, static_cast<std::uint32_t>(i));
    if (i % 3 == 0) b[0] = 0xc0;  // long header: gets as far as the Initial checks
    if (i % 5 == 0 && b.size() > 5) b[1] = b[2] = b[3] = 0, b[4] = 1;  // QUIC v1
    ASSERT_TRUE(junk->send_to(b, to).has_value());
  }
  // Fed directly as well, including empty and tiny packets.
  for (std::size_t n : {0, 1, 5, 20, 1200}) server->inject_packet(Bytes(n, 0xc3), *junk->local_address());
  auto client = endpoint();
  auto r = run<QResult<std::shared_ptr<Connection>>>([&]() { return client->connect(to, pinned(cert_.fingerprint)); });
  EXPECT_TRUE(r.has_value());
}

// Streams are served by priority, not in the order they were queued. The receiver's connection
// window is small and a first stream of the highest priority fills it; a low stream and then a high
// one are queued behind it. The credit that reading the first stream gives back must go to the high
// stream alone until it has ended, so the high stream is the next to reach the receiver. Nothing
// here depends on timing or on loss (retransmissions need no credit).
TEST_F(Udp, HigherPriorityStreamGoesFirst) {
  constexpr std::size_t kWindow = 64 << 10;
  auto server = endpoint();
  auto sc = server_config(cert_);
  sc.transport.connection_window = kWindow;
  ASSERT_TRUE(server->listen(sc).has_value());
  auto client = endpoint();
  auto to = *server->local_address();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run<int>([&]() -> asio::awaitable<int> {
    auto cc = pinned(cert_.fingerprint);
    auto c = co_await client->connect(to, cc);
    auto s = co_await server->accept();
    auto fill = co_await (*c)->open_uni();
    auto low = co_await (*c)->open_uni();
    auto high = co_await (*c)->open_uni();
    const Bytes fill_data = pattern(kWindow, 1), low_data = pattern(1 << 20, 2), high_data = pattern(4 * kWindow, 3);
    EXPECT_TRUE((*fill)->set_priority(20).has_value());
    EXPECT_TRUE((*high)->set_priority(10).has_value());
    const std::pair<SendStream*, const Bytes*> queued[] = {
        {fill->get(), &fill_data}, {low->get(), &low_data}, {high->get(), &high_data}};
    for (auto [stream, data] : queued) {
      EXPECT_TRUE((co_await stream->write(*data)).has_value());
      EXPECT_TRUE(stream->finish().has_value());
    }

    // The next stream to reach the receiver (a stream arrives with its first data), read to its end.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): a local awaited in this scope, which outlives every call
    auto next = [&]() -> asio::awaitable<std::pair<std::uint64_t, std::optional<Bytes>>> {
      auto r = co_await rt::with_timeout(20s, (*s)->accept_uni());
      if (!r || !*r) co_return std::pair{0, std::nullopt};
      auto got = co_await rt::with_timeout(20s, read_all(***r));
      co_return std::pair{(**r)->id(), got && *got ? std::optional(std::move(**got)) : std::nullopt};
    };
    auto [fill_id, got_fill] = co_await next();
    EXPECT_TRUE(got_fill == fill_data);
    auto [high_id, got_high] = co_await next();
    EXPECT_EQ(high_id, (*high)->id()) << "the high-priority stream wasn't served next";
    EXPECT_TRUE(got_high == high_data);
    auto [low_id, got_low] = co_await next();
    EXPECT_TRUE(got_low == low_data);
    co_return 0;
  });
}

// Packets the system dropped at the loopback UDP socket on `port` for want of room in its receive
// buffer (the drops column of /proc/net/udp): loss that a busy machine makes, not the sender.
std::uint64_t socket_drops(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, field;
    row >> slot >> local;
    auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    for (int i = 0; i < 10; ++i) row >> field;  // remote address to pointer
    std::uint64_t drops = 0;
    row >> drops;
    return drops;
  }
  return 0;
}

// A datagram's packet is shorter than the stream packets written after it in one go: sent in one
// GSO batch, they were cut at its size and lost, the datagrams with them. And a datagram that the
// pacer or the congestion window held back for three turns was dropped as if it no longer fit a
// packet. Two datagrams of about 900 bytes (the second a little longer) go out, round after
// round, while a stream has data queued: the peer reads every one of them (nothing resends a
// datagram) and the stream's bytes intact. Real endpoints on loopback.
TEST_F(Udp, DatagramsBesideStreamDataAllArrive) {
  // All the datagrams together fit the send queue (64 KiB): none is ever pushed out, however
  // long the sender waits.
  constexpr int kRounds = 30;
  constexpr std::size_t kChunk = 64 << 10;
  auto server = endpoint();
  ASSERT_TRUE(server->listen(server_config(cert_)).has_value());
  auto client = endpoint();
  auto to = *server->local_address();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  run<int>([&]() -> asio::awaitable<int> {
    auto cc = pinned(cert_.fingerprint);
    auto c = co_await client->connect(to, cc);
    EXPECT_TRUE(c.has_value());
    auto s = co_await server->accept();
    EXPECT_TRUE(s.has_value());
    if (!c || !s) co_return 0;
    auto out = co_await (*c)->open_uni();
    EXPECT_TRUE(out.has_value());
    const Bytes data = pattern(kRounds * kChunk, 4);
    std::vector<Bytes> sent;
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_TRUE((co_await (*out)->write(std::span(data).subspan(round * kChunk, kChunk))).has_value());
      for (int k = 0; k < 2; ++k) {
        sent.push_back(pattern(880 + 20 * k, static_cast<std::uint32_t>(100 + sent.size())));
        EXPECT_TRUE((*c)->send_datagram(sent.back()).has_value());
      }
    }
    EXPECT_TRUE((*out)->finish().has_value());

    auto in = co_await rt::with_timeout(10s, (*s)->accept_uni());
    EXPECT_TRUE(in && *in);
    if (!in || !*in) co_return 0;
    auto got = co_await rt::with_timeout(20s, read_all(***in));
    EXPECT_TRUE(got && *got && **got == data) << "the stream's bytes";
    std::vector<Bytes> received;
    while (received.size() < sent.size()) {
      auto d = co_await rt::with_timeout(2s, (*s)->read_datagram());
      if (!d || !*d) break;
      received.push_back(std::move(**d));
    }
    // Only what the system itself dropped at the receiving socket may be missing.
    const std::uint64_t dropped = socket_drops(to.port);
    EXPECT_GE(received.size() + dropped, sent.size()) << "the system dropped " << dropped << " packets";
    auto from = sent.begin();
    for (const auto& d : received) {
      from = std::find(from, sent.end(), d);
      EXPECT_NE(from, sent.end()) << "datagrams intact and in order";
      if (from == sent.end()) break;
      ++from;
    }
    EXPECT_EQ((*c)->stats().datagrams_dropped, 0u)
        << "the sender dropped none; received " << received.size() << ", the system dropped " << dropped;
    co_return 0;
  });
}

TEST_F(Udp, ConnectToNobodyTimesOut) {
  auto client = endpoint();
  auto silent = *UdpSocket::bind(kLoopback);  // takes packets, answers nothing
  auto cc = pinned(cert_.fingerprint);
  cc.transport.handshake_timeout = 500ms;
  auto r = run<QResult<std::shared_ptr<Connection>>>([&]() { return client->connect(*silent->local_address(), cc); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::idle_timeout);
}

}  // namespace
}  // namespace tessary::link::quic
