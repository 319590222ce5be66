#pragma once
// A host and a controller of one address that meet through the relay as raw clients: what a
// stranger pairing his own clients, or a console behind a given address, does.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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
  std::uint32_t code = 0;  // the host's
};

// A controller from `endpoint`'s address that connects to the host of `code`; nullopt unless the
// relay granted the session.
inline std::optional<RawClient> console_meets(Io& io, const std::shared_ptr<link::quic::Endpoint>& endpoint,
                                              std::uint16_t port, std::uint32_t code) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  return io.run([&]() -> boost::asio::awaitable<std::optional<RawClient>> {
    proto::ClientMsg::Connect c;
    c.req_id = 1;
    c.code = code;
    auto controller = co_await raw_client_on(endpoint, port, link::Role::Controller, "console",
                                             link::relay_transport_config(), proto::encode_client_msg({c}));
    if (!controller || !co_await server_hello(*controller->control.recv)) co_return std::nullopt;
    auto result = co_await next_message(*controller->control.recv);
    if (!result || !std::holds_alternative<proto::ServerMsg::ConnectResult>(result->v) ||
        !std::get<proto::ServerMsg::ConnectResult>(result->v).grant)
      co_return std::nullopt;
    co_return std::move(*controller);
  }());
}

// A host from `endpoint`'s address that registers, and a controller from there that meets it.
inline std::optional<RawPair> raw_pair(Io& io, const std::shared_ptr<link::quic::Endpoint>& endpoint,
                                       std::uint16_t port) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  auto host = io.run([&]() -> boost::asio::awaitable<std::optional<std::pair<RawClient, std::uint32_t>>> {
    auto h = co_await raw_client_on(endpoint, port, link::Role::Host, "host", link::relay_transport_config(),
                                    proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
    if (!h || !co_await server_hello(*h->control.recv)) co_return std::nullopt;
    auto reg = co_await next_message(*h->control.recv);
    if (!reg || !std::holds_alternative<proto::ServerMsg::Registered>(reg->v)) co_return std::nullopt;
    const std::uint32_t code = std::get<proto::ServerMsg::Registered>(reg->v).code;
    co_return std::pair{std::move(*h), code};
  }());
  if (!host) return std::nullopt;
  auto controller = console_meets(io, endpoint, port, host->second);
  if (!controller) return std::nullopt;
  // The host's Incoming.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
  if (!io.run([&]() -> boost::asio::awaitable<bool> { co_return (co_await next_message(*host->first.control.recv)).has_value(); }()))
    return std::nullopt;
  return RawPair{std::move(host->first), std::move(*controller), host->second};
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
