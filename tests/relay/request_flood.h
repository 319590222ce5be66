#pragma once
// Many controllers that ask the relay for logins as fast as it takes them, from a few loopback
// addresses, and what an honest newcomer meets beside them. Shared by the test of the relay's
// request budget and the benchmark that measures the flood.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/timeout.h"
#include "link/session/lanes.h"
#include "link/transport/stream_io.h"
#include "proto/relay.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"

namespace tessary::testing {

// `n` logins, one frame each, in one buffer: what the flooders ask.
inline proto::Bytes logins(std::size_t n) {
  const proto::Bytes one = proto::encode_client_msg({proto::ClientMsg::Login{"tech", "secret"}});
  proto::Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// Reads and drops what arrives on `in` until it ends.
inline boost::asio::awaitable<void> drain(std::shared_ptr<link::quic::RecvStream> in) {
  std::vector<std::uint8_t> buf(16 << 10);
  for (;;) {
    auto n = co_await in->read_some(buf);
    if (!n || *n == 0) co_return;
  }
}

struct FloodOptions {
  std::size_t clients = 1000;
  std::size_t addresses = 4;
  int first_address = 2;      // 127.0.0.<first_address> onwards (1 is the honest clients')
  bool read_answers = false;  // read (and drop) the answers, or leave them to pile up
  bool reconnect = true;      // a client the relay closes or refuses comes back a second later
  // In place of batches of logins without pause: client i's n-th request (one frame), one each
  // `period`.
  std::function<proto::Bytes(std::size_t i, std::size_t n)> request;
  std::chrono::milliseconds period{0};
  // With `request`: a client leaves after this many (the last followed by its period), and comes
  // back as a closed one does; 0: it stays.
  std::size_t writes = 0;
};

// The flooders run on threads of their own, as they would on machines of their own: the honest
// clients beside them must not wait for the flooders' turn on the test's threads.
class RequestFlood {
 public:
  RequestFlood(std::uint16_t port, FloodOptions options) : st_(std::make_shared<State>()) {
    st_->port = port;
    st_->options = options;
    for (std::size_t a = 0; a < options.addresses; ++a) {
      const std::string ip = "127.0.0." + std::to_string(static_cast<int>(a) + options.first_address);
      auto e = loopback_endpoint(io_.ex(), ip.c_str());
      if (!e) throw std::runtime_error("can't bind " + ip);
      st_->endpoints.push_back(e);
    }
    for (std::size_t i = 0; i < options.clients; ++i)
      boost::asio::co_spawn(boost::asio::make_strand(io_.ex()), client(st_, i), boost::asio::detached);
  }
  ~RequestFlood() { stop(); }
  RequestFlood(const RequestFlood&) = delete;
  RequestFlood& operator=(const RequestFlood&) = delete;

  // Waits (at most `limit`) until every client has made its first attempt; false when they didn't.
  bool started(std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (st_->first_attempts < st_->options.clients && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return st_->first_attempts >= st_->options.clients;
  }
  // Closes every client and waits (briefly bounded) until their coroutines have ended.
  void stop() {
    if (st_->stop.exchange(true)) return;
    {
      std::lock_guard lock(st_->mu);
      for (auto& c : st_->live)
        if (auto conn = c.lock()) conn->close(0, "");
    }
    for (int i = 0; i < 1000 && st_->running > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& e : st_->endpoints) e->close();
  }

  std::size_t connected() const { return st_->connected; }  // connections made, all told
  // Connections the relay let in after a client's first attempt (a refused client's retry or a
  // closed one's return), each in a place that another connection had left: those it refused at
  // once for want of a place ("too many connections") are not counted.
  std::size_t readmitted() const {
    // The refused first: each is counted after its return, so the difference never goes below 0.
    const std::size_t refused_again = st_->came_back_refused;
    return st_->came_back - refused_again;
  }
  std::size_t refused() const { return st_->refused; }      // attempts that got no connection
  std::size_t closed() const { return st_->closed; }        // connections the relay ended
  // Of those, the ones it ended with `reason`.
  std::size_t closed_for(const std::string& reason) const {
    std::lock_guard lock(st_->mu);
    auto it = st_->reasons.find(reason);
    return it == st_->reasons.end() ? 0 : it->second;
  }

 private:
  struct State {
    std::uint16_t port = 0;
    FloodOptions options;
    std::vector<std::shared_ptr<link::quic::Endpoint>> endpoints;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> running{0}, first_attempts{0}, connected{0}, refused{0}, closed{0};
    std::atomic<std::size_t> came_back{0}, came_back_refused{0};
    std::mutex mu;
    std::vector<std::weak_ptr<link::quic::Connection>> live;
    std::map<std::string, std::size_t> reasons;
  };

  // A flooder holds little of its own: what it sends waits in a small buffer, its answers in a
  // small window (and a relay that answers fast enough fills it).
  static link::quic::TransportSettings transport() {
    auto t = link::relay_transport_config();
    t.bidi_send_buffer = 64u << 10;
    t.bidi_stream_window = 256u << 10;
    return t;
  }

  static boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  static boost::asio::awaitable<void> client(std::shared_ptr<State> st, std::size_t i) {
    ++st->running;
    const proto::Bytes batch = logins(64);
    bool first = true;
    while (!st->stop) {
      auto c = co_await rt::with_timeout(std::chrono::seconds(15),
                                         raw_client_on(st->endpoints[i % st->endpoints.size()], st->port,
                                                       link::Role::Controller, "flood", transport()));
      if (first) ++st->first_attempts;
      const bool again = !first;
      first = false;
      if (!c || !*c) {
        ++st->refused;
        if (!st->options.reconnect) break;
        co_await pause(std::chrono::seconds(1));
        continue;
      }
      ++st->connected;
      if (again) ++st->came_back;
      auto conn = (*c)->conn;
      {
        std::lock_guard lock(st->mu);
        st->live.push_back(conn);
      }
      if (st->stop) conn->close(0, "");
      auto send = std::shared_ptr<link::quic::SendStream>(std::move((*c)->control.send));
      if (st->options.read_answers)
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              drain(std::shared_ptr<link::quic::RecvStream>(std::move((*c)->control.recv))),
                              boost::asio::detached);
      bool left = false;
      for (std::size_t n = 0; !st->stop; ++n) {
        if (st->options.request && st->options.writes && n >= st->options.writes) {
          left = true;
          break;
        }
        if (!st->options.request) {
          if (!co_await send->write(batch)) break;
          continue;
        }
        const proto::Bytes one = st->options.request(i, n);
        if (!co_await send->write(one)) break;
        co_await pause(st->options.period);
      }
      if (!st->stop && !left) {
        ++st->closed;
        if (auto why = conn->close_reason()) {
          if (again && why->reason == "too many connections") ++st->came_back_refused;
          std::lock_guard lock(st->mu);
          ++st->reasons[why->reason];
        }
      }
      conn->close(0, "");
      if (!st->options.reconnect) break;
      co_await pause(std::chrono::seconds(1));
    }
    --st->running;
  }

  Io io_{2};  // first: its threads run before the flooders start and end after them
  std::shared_ptr<State> st_;
};

// A newcomer's first session: a host registers, a controller reaches it by its code, and the
// host's lane carries `bytes` to the controller. Each step has generous bounds of its own.
struct NewSession {
  bool met = false;    // both connected, the controller granted the session and the host told
  bool moved = false;  // and every byte arrived
  double meet_ms = 0;
  double move_ms = 0;
  int attempts = 0;    // connections tried: one refused comes back, as the program's clients do
};

inline NewSession new_session(Io& io, RelayProcess& relay, std::size_t bytes, std::chrono::seconds move_limit) {
  using Clock = std::chrono::steady_clock;
  NewSession out;
  const auto t0 = Clock::now();
  // A relay short of places refuses a newcomer nobody could make room for; like the program's
  // clients, this one comes back (for up to the move's bound).
  auto reach = [&](link::Role role, const char* name, proto::Bytes first) -> std::optional<Client> {
    for (;;) {
      ++out.attempts;
      try {
        return connect_client(io, relay, role, name, first);
      } catch (const std::exception&) {
        if (Clock::now() - t0 >= move_limit) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  };
  try {
    auto reached_host = reach(link::Role::Host, "new-host",
                              proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
    if (!reached_host) return out;
    Client host = std::move(*reached_host);
    auto reached_controller = reach(link::Role::Controller, "new-controller", {});
    if (!reached_controller) {
      host.conn().close(0, "");
      return out;
    }
    Client controller = std::move(*reached_controller);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto session = io.run([&]() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
      auto reg = co_await rt::with_timeout(std::chrono::seconds(10), host.next());
      if (!reg || !*reg || !std::holds_alternative<proto::ServerMsg::Registered>((*reg)->v)) co_return std::nullopt;
      proto::ClientMsg::Connect c;
      c.req_id = 1;
      c.code = std::get<proto::ServerMsg::Registered>((*reg)->v).code;
      if (!co_await controller.send({c})) co_return std::nullopt;
      auto result = co_await rt::with_timeout(std::chrono::seconds(10), controller.next());
      if (!result || !*result || !std::holds_alternative<proto::ServerMsg::ConnectResult>((*result)->v))
        co_return std::nullopt;
      const auto& grant = std::get<proto::ServerMsg::ConnectResult>((*result)->v).grant;
      if (!grant) co_return std::nullopt;
      auto incoming = co_await rt::with_timeout(std::chrono::seconds(10), host.next());
      if (!incoming || !*incoming || !std::holds_alternative<proto::ServerMsg::Incoming>((*incoming)->v))
        co_return std::nullopt;
      co_return grant->session_id;
    }());
    if (session) {
      out.met = true;
      const auto t1 = Clock::now();
      out.meet_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
      out.moved = io.run([&]() -> boost::asio::awaitable<bool> {
        auto lane = co_await link::open_lane(host.conn(), *session, link::LaneKind::Bulk);
        if (!lane) co_return false;
        std::shared_ptr<link::quic::SendStream> out_lane(std::move(*lane));
        auto write = [](std::shared_ptr<link::quic::SendStream> s, std::size_t n) -> boost::asio::awaitable<void> {
          std::vector<std::uint8_t> data(n, 0x5a);
          if (co_await s->write(data)) (void)s->finish();
        };
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, write(out_lane, bytes),
                              boost::asio::detached);
        auto s = co_await rt::with_timeout(move_limit, controller.conn().accept_uni());
        if (!s || !*s) co_return false;
        auto in = co_await rt::with_timeout(move_limit, link::read_lane_header(std::move(**s)));
        if (!in || !*in) co_return false;
        std::vector<std::uint8_t> buf(64 << 10);
        std::size_t got = 0;
        while (got < bytes) {
          auto n = co_await rt::with_timeout(move_limit, (*in)->stream->read_some(buf));
          if (!n || !*n || **n == 0) break;
          got += **n;
        }
        co_return got == bytes;
      }(), move_limit * 4);
      out.move_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
    }
    host.conn().close(0, "");
    controller.conn().close(0, "");
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace tessary::testing
