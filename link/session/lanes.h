#pragma once
// Opening a lane (a unidirectional QUIC stream that starts with its LaneHeader) and reading the
// header of a lane the peer opened.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/quic/quic.h"
#include "link/session/lane_header.h"

namespace tessary::link {

inline constexpr std::chrono::milliseconds kLaneTimeout{5000};

// A new lane with its header written and its sending priority set. Fails with "timed out
// opening a session lane" when the peer gives no stream credit, or no room for the header,
// within `timeout` (one limit for both).
boost::asio::awaitable<Result<std::unique_ptr<quic::SendStream>>> open_lane(
    quic::Connection& conn, std::uint64_t session_id, std::uint8_t kind, std::chrono::milliseconds timeout = kLaneTimeout);
inline boost::asio::awaitable<Result<std::unique_ptr<quic::SendStream>>> open_lane(
    quic::Connection& conn, std::uint64_t session_id, LaneKind kind, std::chrono::milliseconds timeout = kLaneTimeout) {
  return open_lane(conn, session_id, static_cast<std::uint8_t>(kind), timeout);
}

struct IncomingLane {
  LaneHeader header;
  std::unique_ptr<quic::RecvStream> stream;  // positioned after the header
};

// The header of a stream the peer opened. nullopt when it isn't complete within `timeout`, the
// read fails, the stream ends early, or the header is refused; the stream is then stopped.
boost::asio::awaitable<std::optional<IncomingLane>> read_lane_header(std::unique_ptr<quic::RecvStream> stream,
                                                                     std::chrono::milliseconds timeout = kLaneTimeout);

}  // namespace tessary::link
