/*
 * Turns frame-layer and stream errors into text: to_string gives the message and debug the nested
 * variant form. WireError adds an outer layer and hands frame errors to FrameError.
 */
#include "proto/frame.h"

namespace tessary::proto {

std::string FrameError::to_string() const {
  if (auto* t = std::get_if<FrameTooLarge>(&v)) return fmt::format("message too large: {} bytes", t->len);
  return fmt::format("encoding error: {}", std::get<DecodeError>(v).to_string());
}

std::string FrameError::debug() const {
  if (auto* t = std::get_if<FrameTooLarge>(&v)) return fmt::format("TooLarge({})", t->len);
  return fmt::format("Decode({})", std::get<DecodeError>(v).to_string());
}

static std::string io_text(const WireError& e) {
  // A cut inside the length prefix carries an empty message and gets this default; a cut inside a
  // body brings its own "early eof".
  if (e.io_kind == WireError::IoKind::UnexpectedEof)
    return e.io_message.empty() ? std::string("unexpected end of file") : e.io_message;
  return e.ec.message();
}

std::string WireError::to_string() const {
  if (kind == Kind::Frame) return frame.to_string();
  return fmt::format("io: {}", io_text(*this));
}

std::string WireError::debug() const {
  if (kind == Kind::Frame) return fmt::format("Frame({})", frame.debug());
  if (io_kind == IoKind::UnexpectedEof) return fmt::format("Io(UnexpectedEof, {:?})", io_message);
  return fmt::format("Io({})", ec.message());
}

}  // namespace tessary::proto
