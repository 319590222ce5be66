#pragma once
// A relay client as tests drive it: the connection from connect_server plus reading and writing
// relay messages on its control stream, and a time limit for any wait.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link/transport/relay_connection.h"
#include "link/transport/stream_io.h"
#include "proto/frame_io.h"
#include "proto/relay.h"

namespace tessary::testing {

// `a`, or nullopt when it takes longer than `limit`.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> a, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (std::move(a) || t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

struct Client {
  link::RelayConnection rc;
  std::unique_ptr<link::QuicReader> reader;

  // The next server message; nullopt at the end of the stream or on a bad frame.
  boost::asio::awaitable<std::optional<proto::ServerMsg>> next() {
    proto::Bytes body;
    auto r = co_await proto::read_frame(*reader, body, proto::kRelayFrameMax);
    if (!r || !*r) co_return std::nullopt;
    auto m = proto::decode_server_msg(body);
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
  }
  boost::asio::awaitable<bool> send(proto::ClientMsg m) {
    auto f = proto::encode_client_msg(m);
    co_return static_cast<bool>(co_await rc.send->write(f));
  }
  link::quic::Connection& conn() { return *rc.connection; }
};

}  // namespace tessary::testing
