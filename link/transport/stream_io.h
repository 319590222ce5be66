#pragma once
// Frames on QUIC streams: a four-byte length, then the body. One reader for every
// frame that travels on a QUIC stream (the relay's control stream, the handshake lanes).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/quic/quic.h"
#include "proto/cbor.h"

namespace tessary::link {

// Why no frame came: the stream's own error, a length above the caller's limit, or an end in
// the middle of a frame.
struct FrameError {
  enum class Kind : std::uint8_t { stream, too_large, truncated };
  Kind kind = Kind::stream;
  quic::QuicError stream;    // kind == stream
  std::uint32_t length = 0;  // too_large, truncated: the length the prefix announced (0: cut in the prefix)

  std::string to_string() const;
  Error to_error() const { return Error(to_string()); }
};

// The next frame's body, or nullopt when the stream ended cleanly before a frame began. After
// the stream's end or its own error every later call says the same again: a closed stream never
// yields a frame. After too_large or truncated the position in the stream is lost: stop reading.
boost::asio::awaitable<std::expected<std::optional<proto::Bytes>, FrameError>> read_frame(quic::RecvStream& s,
                                                                                         std::uint32_t limit);

}  // namespace tessary::link
