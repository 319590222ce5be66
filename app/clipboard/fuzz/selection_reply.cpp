// Any answer of a selection owner: refusals, property types and formats, incremental pieces.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/clipboard/x11_reply.h"
#include "base/utf8.h"

using namespace tessary::app::clipboard;

// Turns the input into one selection answer followed by property pieces and drives IncomingText as
// the X11 thread would, with no X server needed. Only finished texts are checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t kUtf8 = 300, kIncr = 301, kString = 31, kPng = 302;
  const std::uint32_t types[] = {kUtf8, kIncr, kString, kPng};
  std::size_t at = 0;
  // Past the end this yields 0, so short inputs still make complete answers.
  auto u8 = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  auto piece = [&]() -> std::optional<PropertyPiece> {
    // 0xFF stands for a property that couldn't be read. Otherwise the remainder by 4 picks the
    // type and the higher bits the format: 0x00 gives kUtf8 with format 8, 0x04 gives kUtf8 with
    // format 32.
    std::uint8_t h = u8();
    if (h == 0xFF) return std::nullopt;
    std::size_t len = std::min<std::size_t>(u8() * 64u, size - at);
    PropertyPiece p{types[h % 4], std::uint8_t((h >> 2) % 3 == 0 ? 8 : 32),
                    std::string(reinterpret_cast<const char*>(data + at), len)};
    at += len;
    return p;
  };
  IncomingText in;
  std::uint32_t target = u8() & 1 ? kUtf8 : kString;
  ReadStep step = in.on_notify(u8() & 1, piece(), target, kUtf8, kIncr);
  while (step.kind == ReadStep::Wait && at < size) step = in.on_piece(piece(), target, kUtf8);
  if (step.kind == ReadStep::Done && step.text) {
    if (!tessary::is_valid_utf8(*step.text)) std::abort();  // text always leaves as UTF-8
    if (target == kUtf8 && step.text->size() > kMaxText * 3) std::abort();
  }
  return 0;
}
