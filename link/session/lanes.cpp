#include "link/session/lanes.h"

#include "base/rt/timeout.h"

namespace tessary::link {
namespace {
namespace asio = boost::asio;
}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<Result<std::unique_ptr<quic::SendStream>>> open_lane(quic::Connection& conn, std::uint64_t session_id,
                                                                     std::uint8_t kind,
                                                                     std::chrono::milliseconds timeout) {
  // One limit for the whole open: the header's write waits for the connection's send budget
  // like the stream's open waits for credit, and a peer that grants neither holds nothing.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto opened = co_await rt::with_timeout(timeout, conn.open_uni());
  if (!opened) co_return fail("timed out opening a session lane");
  auto& stream = *opened;
  if (!stream) co_return fail(stream.error().to_error());
  std::uint8_t priority = lane_priority(kind);
  if (auto p = (*stream)->set_priority(priority); !p) co_return fail(p.error().to_error());
  auto header = encode_lane_header(session_id, kind);
  const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               deadline - std::chrono::steady_clock::now()));
  auto w = co_await rt::with_timeout(left, (*stream)->write(header));
  if (!w) {
    (*stream)->reset(0);
    co_return fail("timed out opening a session lane");
  }
  if (!*w) co_return fail(w->error().to_error());
  co_return std::move(*stream);
}

asio::awaitable<std::optional<IncomingLane>> read_lane_header(std::unique_ptr<quic::RecvStream> stream,
                                                              std::chrono::milliseconds timeout) {
  LaneHeaderBytes bytes{};
  auto got = co_await rt::with_timeout(timeout, stream->read(bytes));
  std::optional<LaneHeader> header;
  if (got && *got && **got == kLaneHeaderLen) header = parse_lane_header(bytes);
  if (!header) {
    stream->stop(0);
    co_return std::nullopt;
  }
  co_return IncomingLane{*header, std::move(stream)};
}

}  // namespace tessary::link
