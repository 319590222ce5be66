#pragma once
// The keys a controller can press: their W3C code names, the scan codes (or virtual key) of the
// host's input model and the Linux input codes the X server's key codes come from.

#include <compare>
#include <cstdint>
#include <span>
#include <string_view>

namespace tessary::app::input {

inline constexpr std::uint16_t kVkPause = 0x13;

// How a held key is identified.
struct KeyId {
  bool virtual_key = false;
  std::uint16_t code = 0;
  bool extended = false;
  auto operator<=>(const KeyId&) const = default;
};
struct KeyEntry {
  std::string_view code;  // the W3C code name
  KeyId id;
  std::uint16_t evdev = 0;  // the Linux input code: X key code = evdev + 8
};
// Exact, case-sensitive; only names of 2 to 18 bytes can match.
const KeyEntry* find_key(std::string_view code);
const KeyEntry* find_key(const KeyId& id);
std::span<const KeyEntry> key_table();

}  // namespace tessary::app::input
