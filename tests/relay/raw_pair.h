#pragma once
// A host and a controller of one address that meet through the relay as raw clients: what a
// stranger pairing his own clients, or a console behind a given address (signed in as a
// technician or not), does.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/rt/timeout.h"
#include "link/transport/stream_io.h"
#include "proto/frame.h"
#include "proto/relay.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/request_flood.h"

namespace tessary::testing {

// The server's hello.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the stream across the wait
inline boost::asio::awaitable<bool> server_hello(link::quic::RecvStream& in) {
  auto r = co_await rt::with_timeout(std::chrono::seconds(30), link::read_frame(in, proto::kRelayFrameMax));
  co_return r && *r && **r && proto::decode_server_hello(***r).has_value();
}

// The server's next message.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the stream across the wait
inline boost::asio::awaitable<std::optional<proto::ServerMsg>> next_message(link::quic::RecvStream& in) {
  auto r = co_await rt::with_timeout(std::chrono::seconds(30), link::read_frame(in, proto::kRelayFrameMax));
  if (!r || !*r || !**r) co_return std::nullopt;
  auto m = proto::decode_server_msg(***r);
  if (!m) co_return std::nullopt;
  co_return std::move(*m);
}

struct RawPair {
  RawClient host, controller;
  std::uint32_t code = 0;     // the host's
  std::uint64_t session = 0;  // the one the relay granted them
};

// A technician's sign-in, made before the controller asks for its session.
struct SignIn {
  std::string user, password;
};

// Why a client didn't get what it asked: what the relay said as it closed or refused it, or the
// step that got no answer.
template <class T>
using Met = std::expected<T, std::string>;

namespace detail {

// What the peer said as it closed or refused a connection.
inline std::string said(const link::quic::QuicError& e) { return e.reason.empty() ? e.to_string() : e.reason; }

// A connection that didn't finish its handshake (the relay's endpoint refused it).
inline std::string handshake_refusal(const link::quic::QuicError& e) { return "refused at its handshake: " + said(e); }

// A connection that got no answer at `step`: closed by the relay (which then refused it past its
// endpoint, or ended it later), or not.
inline std::string refusal(const RawClient& c, const char* step) {
  if (auto r = c.conn->close_reason(); r && r->remote) return "closed: " + said(*r);
  return step;
}

}  // namespace detail

// A controller from `endpoint`'s address that connects to the host of `code`, signed in first
// when `sign_in` is given (its hello carries the sign-in, the connect follows its answer, as the
// console does).
inline Met<RawClient> console_reaches(Io& io, const std::shared_ptr<link::quic::Endpoint>& endpoint,
                                      std::uint16_t port, std::uint32_t code,
                                      const std::optional<SignIn>& sign_in = std::nullopt) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  return io.run([&]() -> boost::asio::awaitable<Met<RawClient>> {
    proto::ClientMsg::Connect c;
    c.req_id = 1;
    c.code = code;
    const proto::Bytes connect = proto::encode_client_msg({c});
    // Chosen before the wait: g++ 12 destroys a conditional expression's temporaries more than
    // once when the conditional is among a co_await's arguments too.
    proto::Bytes first = connect;
    if (sign_in) first = proto::encode_client_msg({proto::ClientMsg::Login{sign_in->user, sign_in->password}});
    auto controller = co_await raw_client_on(endpoint, port, link::Role::Controller, "console",
                                             link::relay_transport_config(), std::move(first));
    if (!controller) co_return std::unexpected(detail::handshake_refusal(controller.error()));
    if (!co_await server_hello(*controller->control.recv))
      co_return std::unexpected(detail::refusal(*controller, "no server hello"));
    if (sign_in) {
      auto account = co_await next_message(*controller->control.recv);
      if (!account) co_return std::unexpected(detail::refusal(*controller, "no answer to the sign-in"));
      const auto* a = std::get_if<proto::ServerMsg::Account>(&account->v);
      if (!a) co_return std::unexpected(std::string("no answer to the sign-in"));
      if (a->error) co_return std::unexpected("sign-in refused: " + proto::debug_string(*a->error));
      if (!co_await controller->control.send->write(connect))
        co_return std::unexpected(detail::refusal(*controller, "connect not sent"));
    }
    auto result = co_await next_message(*controller->control.recv);
    if (!result) co_return std::unexpected(detail::refusal(*controller, "no answer to the connect"));
    const auto* r = std::get_if<proto::ServerMsg::ConnectResult>(&result->v);
    if (!r) co_return std::unexpected(std::string("no answer to the connect"));
    if (!r->grant) {
      std::string why = "connect refused";
      if (r->error) why += ": " + proto::debug_string(*r->error);
      co_return std::unexpected(std::move(why));
    }
    co_return std::move(*controller);
  }(), std::chrono::seconds(120));  // three answers, each waited for 30 s at most
}

// The same, when only whether it met matters.
inline std::optional<RawClient> console_meets(Io& io, const std::shared_ptr<link::quic::Endpoint>& endpoint,
                                              std::uint16_t port, std::uint32_t code) {
  auto c = console_reaches(io, endpoint, port, code);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// A host from `endpoint`'s address that registers, and a controller from there that meets it
// (signed in first when `sign_in` is given). The error says which of the two was refused, and why.
inline Met<RawPair> pair_meets(Io& io, const std::shared_ptr<link::quic::Endpoint>& endpoint, std::uint16_t port,
                               const std::optional<SignIn>& sign_in = std::nullopt) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto host = io.run([&]() -> boost::asio::awaitable<Met<std::pair<RawClient, std::uint32_t>>> {
    auto h = co_await raw_client_on(endpoint, port, link::Role::Host, "host", link::relay_transport_config(),
                                    proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
    if (!h) co_return std::unexpected(detail::handshake_refusal(h.error()));
    if (!co_await server_hello(*h->control.recv)) co_return std::unexpected(detail::refusal(*h, "no server hello"));
    auto reg = co_await next_message(*h->control.recv);
    if (!reg || !std::holds_alternative<proto::ServerMsg::Registered>(reg->v))
      co_return std::unexpected(detail::refusal(*h, "not registered"));
    const std::uint32_t code = std::get<proto::ServerMsg::Registered>(reg->v).code;
    co_return std::pair{std::move(*h), code};
  }());
  if (!host) return std::unexpected("host: " + host.error());
  auto controller = console_reaches(io, endpoint, port, host->second, sign_in);
  if (!controller) return std::unexpected("controller: " + controller.error());
  // The host's Incoming.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto incoming = io.run([&]() -> boost::asio::awaitable<std::optional<proto::ServerMsg>> {
    co_return co_await next_message(*host->first.control.recv);
  }());
  if (!incoming || !std::holds_alternative<proto::ServerMsg::Incoming>(incoming->v))
    return std::unexpected("host: " + detail::refusal(host->first, "not told of the session"));
  return RawPair{std::move(host->first), std::move(*controller), host->second,
                 std::get<proto::ServerMsg::Incoming>(incoming->v).session_id};
}

// The same, when only whether they met matters.
inline std::optional<RawPair> raw_pair(Io& io, const std::shared_ptr<link::quic::Endpoint>& endpoint,
                                       std::uint16_t port) {
  auto p = pair_meets(io, endpoint, port);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// What the relay sends `c` from now on is read and dropped.
inline void drain_from_now(Io& io, RawClient& c) {
  boost::asio::co_spawn(io.ex(), drain(std::shared_ptr<link::quic::RecvStream>(std::move(c.control.recv))),
                        boost::asio::detached);
}

// Up to `n` pairs from `endpoint`'s address, one after another, each then reading and dropping
// what the relay sends it: those that met.
inline std::vector<RawPair> draining_pairs(Io& io, const std::shared_ptr<link::quic::Endpoint>& endpoint,
                                           std::uint16_t port, std::size_t n) {
  std::vector<RawPair> out;
  for (std::size_t i = 0; i < n; ++i)
    if (auto p = raw_pair(io, endpoint, port)) {
      drain_from_now(io, p->host);
      drain_from_now(io, p->controller);
      out.push_back(std::move(*p));
    }
  return out;
}

// How many of the pairs' connections are closed.
inline std::size_t closed_of(const std::vector<RawPair>& pairs) {
  std::size_t n = 0;
  for (const auto& p : pairs)
    n += std::size_t{p.host.conn->close_reason().has_value()} + std::size_t{p.controller.conn->close_reason().has_value()};
  return n;
}

}  // namespace tessary::testing
