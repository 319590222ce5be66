#pragma once
// For tests: a host's handshake lanes straight on its relay connection, without a lane table.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "link/secure/handshake.h"
#include "link/session/lanes.h"

namespace tessary::link::testing {

// The next control lane of `session` that arrives on `conn`; other lanes are dropped.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the connection
inline boost::asio::awaitable<Result<std::unique_ptr<quic::RecvStream>>> next_control(quic::Connection& conn,
                                                                                      std::uint64_t session) {
  for (;;) {
    auto s = co_await conn.accept_uni();
    if (!s) co_return fail("the session ended");
    auto lane = co_await read_lane_header(std::move(*s));
    if (lane && lane->header.session_id == session && lane->header.kind == 0) co_return std::move(lane->stream);
  }
}

struct RelayLanes : HandshakeLanes {
  quic::Connection* conn = nullptr;
  std::uint64_t session = 0;
  boost::asio::awaitable<Result<std::unique_ptr<quic::SendStream>>> open_control_lane() override {
    co_return co_await open_lane(*conn, session, LaneKind::Control);
  }
  boost::asio::awaitable<Result<std::unique_ptr<quic::RecvStream>>> next_control_lane() override {
    co_return co_await next_control(*conn, session);
  }
};

}  // namespace tessary::link::testing
