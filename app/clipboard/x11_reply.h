#pragma once
// Reading another client's answer to a text request for the CLIPBOARD selection: the reply's
// type is checked (an owner may answer with image bytes), an incremental answer is put back
// together piece by piece, and the bytes become UTF-8 (invalid sequences repaired). Kept apart
// from the connection so that any sequence of answers can be fed to it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/clipboard/clipboard.h"

namespace tessary::app::clipboard {

struct PropertyPiece {
  std::uint32_t type = 0;  // the property's type atom
  std::uint8_t format = 8;
  std::string data;
};

struct ReadStep {
  enum Kind { Wait, Done, TryLatin1 } kind = Wait;
  std::expected<std::string, ClipboardBackend::ReadFailure> text = std::string();
};

class IncomingText {
 public:
  // The owner's answer to a conversion into `target`: refused (no property), or the property
  // as read (none when reading it failed). `utf8` and `incr` are those atoms.
  ReadStep on_notify(bool has_property, const std::optional<PropertyPiece>& piece, std::uint32_t target,
                     std::uint32_t utf8, std::uint32_t incr);
  // The next piece of an incremental answer; an empty one ends it.
  ReadStep on_piece(const std::optional<PropertyPiece>& piece, std::uint32_t target, std::uint32_t utf8);
  bool incremental() const { return incremental_; }

 private:
  bool incremental_ = false;
  bool too_big_ = false;
  std::string data_;
};

std::string latin1_to_utf8(const std::string& s);
// Characters outside Latin-1 become '?'.
std::string utf8_to_latin1(const std::string& s);

}  // namespace tessary::app::clipboard
