#pragma once
// A relay client as tests drive it: the connection from connect_server plus reading and writing
// relay messages on its control stream.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/rt/timeout.h"
#include "link/quic/endpoint.h"
#include "link/transport/relay_connection.h"
#include "link/trust/trust.h"
#include "link/transport/stream_io.h"
#include "proto/frame.h"
#include "proto/relay.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_process.h"

namespace tessary::testing {

struct Client {
  link::RelayConnection rc;

  // The next server message; nullopt at the end of the stream or on a bad frame.
  boost::asio::awaitable<std::optional<proto::ServerMsg>> next() {
    auto r = co_await link::read_frame(*rc.recv, proto::kRelayFrameMax);
    if (!r || !*r) co_return std::nullopt;
    auto m = proto::decode_server_msg(**r);
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
  }
  boost::asio::awaitable<bool> send(proto::ClientMsg m) {
    auto f = proto::encode_client_msg(m);
    co_return static_cast<bool>(co_await rc.send->write(f));
  }
  // Encoded frames as they are, several at once if need be.
  boost::asio::awaitable<bool> send_raw(proto::Bytes frames) {
    co_return static_cast<bool>(co_await rc.send->write(frames));
  }
  link::quic::Connection& conn() { return *rc.connection; }
};

// A client of `relay` in `role`, connected with the real client code; `first` is the message sent
// with the hello. Throws when the connection fails, which ends the test that asked.
inline Client connect_client(Io& io, RelayProcess& relay, link::Role role, std::string name,
                             proto::Bytes first = {}) {
  link::RelaySettings s{relay.address(), std::move(name), "Debian 12", link::CertTrust::fixed_to(relay.fingerprint())};
  auto r = io.run(link::connect_server(role, s, std::make_shared<std::atomic<bool>>(false), std::move(first)));
  if (!r) throw std::runtime_error(r.error().error.to_string());
  return Client{std::move(*r)};
}

// A client that says its hello over a connection with the transport settings a test chooses
// (small windows for a client that stops reading, say), without waiting for the answer. Its
// endpoint is its own, closed with it, unless it was given one to share.
struct RawClient {
  std::shared_ptr<link::quic::Endpoint> own_endpoint;
  std::shared_ptr<link::quic::Connection> conn;
  link::quic::BiStream control;
  RawClient() = default;
  RawClient(RawClient&&) = default;
  RawClient& operator=(RawClient&&) = default;
  ~RawClient() {
    if (own_endpoint) own_endpoint->close();
  }
};

inline link::quic::ClientConfig raw_client_config(link::quic::TransportSettings transport) {
  link::quic::ClientConfig config;
  config.server_name = link::kAddressServerName;
  config.alpn = {link::kRelayAlpn};
  config.verify = [](const link::quic::PeerCertificate&) { return true; };
  config.transport = transport;
  return config;
}

// The connection's failure, when the relay refuses it, is the error. `relay_ip`: a relay that
// listens elsewhere than on 127.0.0.1 (in a network namespace of a benchmark's own).
inline boost::asio::awaitable<link::quic::QResult<RawClient>> raw_client_on(
    std::shared_ptr<link::quic::Endpoint> endpoint, std::uint16_t port, link::Role role, std::string name,
    link::quic::TransportSettings transport, proto::Bytes first = {},
    proto::IpAddr relay_ip = proto::IpAddr::v4(127, 0, 0, 1)) {
  RawClient c;
  auto conn = co_await endpoint->connect({relay_ip, port}, raw_client_config(transport));
  if (!conn) co_return std::unexpected(conn.error());
  c.conn = *conn;
  auto bi = co_await c.conn->open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  c.control = std::move(*bi);
  proto::ClientHello hello;
  hello.role = static_cast<std::uint8_t>(role);
  hello.name = std::move(name);
  hello.os = "Debian 12";
  hello.features = link::kClientFeatures;
  auto bytes = proto::encode_client_hello(hello);
  bytes.insert(bytes.end(), first.begin(), first.end());
  if (auto w = co_await c.control.send->write(bytes); !w) co_return std::unexpected(w.error());
  co_return std::move(c);
}

inline std::shared_ptr<link::quic::Endpoint> loopback_endpoint(boost::asio::any_io_executor ex,
                                                              const char* ip = "127.0.0.1") {
  auto socket = link::quic::UdpSocket::bind({*proto::IpAddr::parse(ip), 0});
  if (!socket) return nullptr;
  auto endpoint = link::quic::Endpoint::create(ex, *socket);
  return endpoint ? *endpoint : nullptr;
}

inline boost::asio::awaitable<std::optional<RawClient>> raw_client(std::uint16_t port, link::Role role,
                                                                   std::string name,
                                                                   link::quic::TransportSettings transport,
                                                                   proto::Bytes first = {}) {
  auto endpoint = loopback_endpoint(co_await boost::asio::this_coro::executor);
  if (!endpoint) co_return std::nullopt;
  auto c = co_await raw_client_on(endpoint, port, role, std::move(name), transport, std::move(first));
  if (!c) {
    endpoint->close();
    co_return std::nullopt;
  }
  c->own_endpoint = endpoint;
  co_return std::move(*c);
}

// ThreadSanitizer's shadow memory swamps what a process holds itself: memory figures of a
// sanitized relay say nothing.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresMeanNothing = true;
#elif defined(__has_feature)
inline constexpr bool kMemoryFiguresMeanNothing = __has_feature(thread_sanitizer);
#else
inline constexpr bool kMemoryFiguresMeanNothing = false;
#endif

// A figure in KiB of the process's status ("VmRSS", "VmHWM"; 0 when it can't be read).
inline std::size_t status_kib(pid_t pid, const char* field) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  std::size_t kib = 0;
  const std::string pattern = std::string(field) + ": %zu kB";
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, pattern.c_str(), &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// The relay process's resident memory in KiB (0 when it can't be read).
inline std::size_t resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// The relay's memory once it has settled after a load: what it falls to within five seconds
// (to no more than 8 MiB above `before`, or whatever it holds then).
inline std::size_t settled_kib(pid_t pid, std::size_t before) {
  std::size_t now = resident_kib(pid);
  for (int i = 0; i < 500 && now > before + (8 << 10); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = resident_kib(pid);
  }
  return now;
}

// A well-behaved host registers and a well-behaved controller reaches it by its code: true when
// the controller was granted the session and the host heard of it, each answer within 10 s.
// `why`, when given, says what failed.
inline bool host_and_controller_meet(Io& io, RelayProcess& relay, std::string* why = nullptr) {
  using namespace std::chrono_literals;
  try {
    Client host = connect_client(io, relay, link::Role::Host, "host-machine",
                                 proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
    Client controller = connect_client(io, relay, link::Role::Controller, "controller-machine");
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    bool met = io.run([&]() -> boost::asio::awaitable<bool> {
      auto reg = co_await rt::with_timeout(10s, host.next());
      if (!reg || !*reg || !std::holds_alternative<proto::ServerMsg::Registered>((*reg)->v)) co_return false;
      proto::ClientMsg::Connect c;
      c.req_id = 1;
      c.code = std::get<proto::ServerMsg::Registered>((*reg)->v).code;
      if (!co_await controller.send({c})) co_return false;
      auto result = co_await rt::with_timeout(10s, controller.next());
      if (!result || !*result || !std::holds_alternative<proto::ServerMsg::ConnectResult>((*result)->v) ||
          !std::get<proto::ServerMsg::ConnectResult>((*result)->v).grant)
        co_return false;
      auto incoming = co_await rt::with_timeout(10s, host.next());
      co_return incoming && *incoming && std::holds_alternative<proto::ServerMsg::Incoming>((*incoming)->v);
    }());
    host.conn().close(0, "");
    controller.conn().close(0, "");
    if (!met && why) *why = "connected, but didn't meet";
    return met;
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return false;
  }
}

// The same once a load has gone: the relay may still be closing what the load left and refuse
// newcomers meanwhile; like the program's clients, these come back, for up to `limit`.
inline bool host_and_controller_meet_within(Io& io, RelayProcess& relay, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!host_and_controller_meet(io, relay)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace tessary::testing
