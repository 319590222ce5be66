/*
 * Turns the answers of a selection owner into UTF-8 text, with no X calls of its own. on_notify()
 * takes the first answer and either finishes, asks for a Latin-1 attempt or switches to
 * incremental mode, in which on_piece() gathers data until an empty piece ends it. The caller
 * carries out the returned step.
 */
#include "app/clipboard/x11_reply.h"

#include "base/utf8.h"

namespace tessary::app::clipboard {
namespace {

using Failure = ClipboardBackend::ReadFailure;

ReadStep done(std::expected<std::string, Failure> t) { return ReadStep{ReadStep::Done, std::move(t)}; }

std::string decode(const std::string& bytes, std::uint32_t target, std::uint32_t utf8) {
  return target == utf8 ? sanitize_utf8(bytes) : latin1_to_utf8(bytes);
}

}  // namespace

ReadStep IncomingText::on_notify(bool has_property, const std::optional<PropertyPiece>& piece, std::uint32_t target,
                                 std::uint32_t utf8, std::uint32_t incr) {
  if (!has_property) {
    // No UTF-8 from this owner: ask for Latin-1 text once.
    if (target == utf8) return ReadStep{ReadStep::TryLatin1, std::string()};
    return done(std::unexpected(Failure::NoText));
  }
  if (!piece) return done(std::unexpected(Failure::Failed));
  if (piece->type == incr) {
    incremental_ = true;
    data_.clear();
    return ReadStep{};
  }
  if (piece->type != target || piece->format != 8) return done(std::unexpected(Failure::NoText));
  // The limit applies to the bytes as received: Latin-1 text may double when decoded.
  if (piece->data.size() > kMaxText) return done(std::unexpected(Failure::NoText));
  return done(decode(piece->data, target, utf8));
}

ReadStep IncomingText::on_piece(const std::optional<PropertyPiece>& piece, std::uint32_t target, std::uint32_t utf8) {
  if (!incremental_) return ReadStep{};
  if (!piece) return done(std::unexpected(Failure::Failed));
  // Tested before type and format, so an empty piece ends the text whatever its type.
  if (piece->data.empty()) {
    incremental_ = false;
    if (too_big_) return done(std::unexpected(Failure::NoText));
    return done(decode(data_, target, utf8));
  }
  if (piece->type != target || piece->format != 8) {
    incremental_ = false;
    return done(std::unexpected(Failure::NoText));
  }
  // Past the limit the rest is only drained, never kept.
  if (!too_big_ && data_.size() + piece->data.size() > kMaxText) {
    too_big_ = true;
    data_.clear();
    data_.shrink_to_fit();
  }
  if (!too_big_) data_ += piece->data;
  return ReadStep{};
}

std::string latin1_to_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += char(c);
    } else {
      // Two bytes are enough for 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string utf8_to_latin1(const std::string& s) {
  std::string valid = sanitize_utf8(s), out;
  for (std::size_t i = 0; i < valid.size();) {
    unsigned char c = valid[i];
    // Sanitizing first lets the lead byte alone give the length. 0xC3 0xA9 has n = 2, so v starts
    // as 3 and becomes 0xE9. The euro sign, 0xE2 0x82 0xAC, gives 0x20AC, which Latin-1 lacks, and
    // turns into a question mark.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    std::uint32_t v = n == 1 ? c : (c & (0x7F >> n));
    for (std::size_t k = 1; k < n && i + k < valid.size(); ++k) v = v << 6 | (std::uint8_t(valid[i + k]) & 0x3F);
    out += v < 0x100 ? char(v) : '?';
    i += n;
  }
  return out;
}

}  // namespace tessary::app::clipboard
