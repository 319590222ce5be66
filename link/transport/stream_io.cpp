/*
 * Reads one length-prefixed frame per call from a QUIC stream and tells a clean end from the ways
 * a frame can fail. The announced length is checked against the caller's limit before the body is
 * allocated, and the kind and length stored in the error are what to_string() later words it from.
 */
#include "link/transport/stream_io.h"

#include "proto/frame.h"

namespace tessary::link {

std::string FrameError::to_string() const {
  switch (kind) {
    case Kind::stream:
      return stream.to_string();
    case Kind::too_large:
      return proto::WireError::too_large(length).to_string();
    case Kind::truncated:
      break;
  }
  return proto::WireError::unexpected_eof(length == 0 ? "" : "early eof").to_string();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
boost::asio::awaitable<std::expected<std::optional<proto::Bytes>, FrameError>> read_frame(quic::RecvStream& s,
                                                                                         std::uint32_t limit) {
  using Out = std::expected<std::optional<proto::Bytes>, FrameError>;
  std::uint8_t prefix[4];
  auto n = co_await s.read(prefix);
  if (!n) co_return Out(std::unexpect, FrameError{FrameError::Kind::stream, std::move(n.error())});
  if (*n == 0) co_return Out(std::nullopt);
  // A short count means the stream ended; length stays 0 to mark a cut in the prefix.
  if (*n < sizeof prefix) co_return Out(std::unexpect, FrameError{FrameError::Kind::truncated});
  std::uint32_t len = proto::frame_length(prefix);
  if (len > limit) co_return Out(std::unexpect, FrameError{FrameError::Kind::too_large, {}, len});
  proto::Bytes body(len);
  // An empty frame is still a frame: it holds zero bytes, where nullopt means the end.
  if (len == 0) co_return Out(std::move(body));
  auto m = co_await s.read(body);
  if (!m) co_return Out(std::unexpect, FrameError{FrameError::Kind::stream, std::move(m.error())});
  if (*m < len) co_return Out(std::unexpect, FrameError{FrameError::Kind::truncated, {}, len});
  co_return Out(std::move(body));
}

}  // namespace tessary::link
