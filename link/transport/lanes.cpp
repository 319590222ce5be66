/*
 * Opens and accepts the one-way streams that carry a session's lanes. The opening side sets the
 * stream's priority and writes a header naming the session and kind; the receiving side reads that
 * header before anyone uses the stream. Opening and header reading are raced against a timer.
 */
#include "link/transport/lanes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::link {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
}  // namespace

asio::awaitable<Result<std::unique_ptr<quic::SendStream>>> open_lane(quic::Connection& conn, std::uint64_t session_id,
                                                                     std::uint8_t kind,
                                                                     std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  // Index 0 is the stream result and index 1 the timer; whichever finishes first cancels the
  // other. as_tuple makes the timer return its error code as a value instead of throwing.
  auto opened = co_await (conn.open_uni() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (opened.index() == 1) co_return fail("timed out opening a session lane");
  auto& stream = std::get<0>(opened);
  if (!stream) co_return fail(stream.error().to_error());
  std::uint8_t priority = lane_priority(kind);
  // Set before the write, so the header already goes out at the lane's priority.
  if (auto p = (*stream)->set_priority(priority); !p) co_return fail(p.error().to_error());
  auto header = encode_lane_header(session_id, kind);
  if (auto w = co_await (*stream)->write(header); !w) co_return fail(w.error().to_error());
  co_return std::move(*stream);
}

asio::awaitable<std::optional<IncomingLane>> read_lane_header(std::unique_ptr<quic::RecvStream> stream,
                                                              std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  LaneHeaderBytes bytes{};
  auto got = co_await (stream->read(bytes) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::optional<LaneHeader> header;
  if (got.index() == 0) {
    auto& n = std::get<0>(got);
    // Timeout, read error, short read and unparsable bytes all leave `header` empty and share the
    // refusal below.
    if (n && *n == kLaneHeaderLen) header = parse_lane_header(bytes);
  }
  if (!header) {
    stream->stop(0);
    co_return std::nullopt;
  }
  co_return IncomingLane{*header, std::move(stream)};
}

}  // namespace tessary::link
