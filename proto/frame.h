#pragma once
// Length-prefixed frames: a u32 little-endian body length, then one CBOR item. The errors of
// the frame layer and of the frame readers live here; the asynchronous readers themselves are
// in proto/frame_io.h so that only the files that read streams pull in the Asio machinery.

#include <cstdint>
#include <string>
#include <variant>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "proto/cbor.h"

namespace tessary::proto {

// The lanes of a session. Session messages travel on the control or the bulk lane only.
enum class LaneKind : std::uint8_t { Control = 0, Video = 1, Bulk = 2 };
// Sending priority of a lane by its kind byte: control lanes go first. The value is also written
// into the lane header's priority byte.
constexpr std::uint8_t lane_priority(std::uint8_t kind) { return kind == 0 ? 10 : 0; }

inline constexpr std::string_view kWrongLane = "a message on the wrong lane";

// Maximum bodies that the callers pass to the frame readers.
inline constexpr std::uint32_t kRelayFrameMax = 65536;      // relay hello answer, ServerMsg
inline constexpr std::uint32_t kHandshakeFrameMax = 16384;  // handshake records

struct FrameTooLarge {
  std::uint64_t len;
};

// Errors of the frame layer.
struct FrameError {
  std::variant<DecodeError, FrameTooLarge> v;

  bool too_large() const { return std::holds_alternative<FrameTooLarge>(v); }
  std::string to_string() const;
  std::string debug() const;
};

// The frame readers' error: an I/O failure of the stream, or a frame error.
struct WireError {
  enum class Kind : std::uint8_t { Io, Frame };
  enum class IoKind : std::uint8_t { UnexpectedEof, Other };
  Kind kind = Kind::Io;
  IoKind io_kind = IoKind::Other;
  boost::system::error_code ec;  // IoKind::Other: the stream's error
  std::string io_message;        // UnexpectedEof: "early eof" inside a body, empty inside the prefix
  FrameError frame;              // Kind::Frame

  static WireError unexpected_eof(std::string message) {
    WireError e;
    e.io_kind = IoKind::UnexpectedEof;
    e.io_message = std::move(message);
    return e;
  }
  static WireError io(boost::system::error_code ec) {
    WireError e;
    e.ec = ec;
    return e;
  }
  static WireError too_large(std::uint64_t len) {
    WireError e;
    e.kind = Kind::Frame;
    e.frame.v = FrameTooLarge{len};
    return e;
  }

  bool is_unexpected_eof() const { return kind == Kind::Io && io_kind == IoKind::UnexpectedEof; }
  bool is_too_large() const { return kind == Kind::Frame && frame.too_large(); }
  std::string to_string() const;
  std::string debug() const;
};

// Little-endian length of a frame prefix.
inline std::uint32_t frame_length(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace tessary::proto

template <>
struct fmt::formatter<tessary::proto::WireError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tessary::proto::WireError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
