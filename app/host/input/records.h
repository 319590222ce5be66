#pragma once
// Input records: what one controller event becomes for the display server (the keyboard and mouse
// records of the host's input model: scan codes, virtual keys, UTF-16 units, normalised absolute
// moves, wheel amounts), and the held keys and buttons updated on the way.

#include <cstdint>
#include <string>

#include "proto/host_records.h"
#include "proto/input.h"

namespace tessary::app::input {

// One input record.
struct Record {
  enum class Type : std::uint8_t { Mouse, Keyboard };
  Type type = Type::Mouse;
  std::int32_t dx = 0, dy = 0;  // mouse
  std::uint32_t mouse_data = 0;
  std::uint16_t vk = 0, scan = 0;  // keyboard
  std::uint32_t flags = 0;
  friend bool operator==(const Record&, const Record&) = default;
};
std::string debug_string(const Record& r);

namespace key_flags {
inline constexpr std::uint32_t kExtended = 0x1, kKeyUp = 0x2, kUnicode = 0x4, kScanCode = 0x8;
}
namespace mouse_flags {
inline constexpr std::uint32_t kMove = 0x1, kLeftDown = 0x2, kLeftUp = 0x4, kRightDown = 0x8, kRightUp = 0x10,
                               kMiddleDown = 0x20, kMiddleUp = 0x40, kXDown = 0x80, kXUp = 0x100, kWheel = 0x800,
                               kHWheel = 0x1000, kVirtualDesk = 0x4000, kAbsolute = 0x8000;
inline constexpr std::uint32_t kXButton1 = 1, kXButton2 = 2;
}  // namespace mouse_flags

struct InjectorState;  // input.h: a session's held keys and buttons, and where its records go

// Builds the event's records, updates the held sets and sends the records.
void inject_input(InjectorState& state, const proto::InputEvent& event, const proto::DisplayInfo& display);
// Appends a release for everything held and empties the held sets (the caller sends them).
void release_held_keys(InjectorState& state);
// Sends the pending records, if any.
void send_pending(InjectorState& state);

}  // namespace tessary::app::input
