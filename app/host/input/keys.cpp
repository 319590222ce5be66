/*
 * Holds one constant table of keys and finds entries in it by code name or by id, walking it from
 * the top and returning the first match. inject_input looks a key up by name, keeps its id and
 * evdev code while the key is held, and builds the down and up records from the id. Entries are
 * constants, so the pointers handed out stay valid for the whole process. A null result means an
 * unknown key, which callers must check for.
 */
#include "app/host/input/keys.h"

namespace tessary::app::input {
namespace {

// A key with a plain scan code. The same number can stand in the table twice, once from here and
// once from E: 0x1C is Enter here with evdev code 28 and NumpadEnter there with 96, so the
// extended flag must stay part of the id.
constexpr KeyEntry S(std::string_view code, std::uint16_t scan, std::uint16_t evdev) {
  return KeyEntry{code, KeyId{false, scan, false}, evdev};
}
// Some keys have two names: MetaLeft and OSLeft both give 0x5B extended, hence one id, so a press
// under one name is let go by a release under the other.
constexpr KeyEntry E(std::string_view code, std::uint16_t scan, std::uint16_t evdev) {
  return KeyEntry{code, KeyId{false, scan, true}, evdev};
}

// The known key codes: set-1 scan codes (with the extended flag) and the Linux input code.
constexpr KeyEntry kKeys[] = {
    S("Escape", 0x01, 1),
    S("Digit1", 0x02, 2), S("Digit2", 0x03, 3), S("Digit3", 0x04, 4), S("Digit4", 0x05, 5), S("Digit5", 0x06, 6),
    S("Digit6", 0x07, 7), S("Digit7", 0x08, 8), S("Digit8", 0x09, 9), S("Digit9", 0x0A, 10), S("Digit0", 0x0B, 11),
    S("Minus", 0x0C, 12), S("Equal", 0x0D, 13), S("Backspace", 0x0E, 14), S("Tab", 0x0F, 15),
    S("KeyQ", 0x10, 16), S("KeyW", 0x11, 17), S("KeyE", 0x12, 18), S("KeyR", 0x13, 19), S("KeyT", 0x14, 20),
    S("KeyY", 0x15, 21), S("KeyU", 0x16, 22), S("KeyI", 0x17, 23), S("KeyO", 0x18, 24), S("KeyP", 0x19, 25),
    S("BracketLeft", 0x1A, 26), S("BracketRight", 0x1B, 27), S("Enter", 0x1C, 28), S("ControlLeft", 0x1D, 29),
    S("KeyA", 0x1E, 30), S("KeyS", 0x1F, 31), S("KeyD", 0x20, 32), S("KeyF", 0x21, 33), S("KeyG", 0x22, 34),
    S("KeyH", 0x23, 35), S("KeyJ", 0x24, 36), S("KeyK", 0x25, 37), S("KeyL", 0x26, 38),
    S("Semicolon", 0x27, 39), S("Quote", 0x28, 40), S("Backquote", 0x29, 41), S("ShiftLeft", 0x2A, 42),
    S("Backslash", 0x2B, 43),
    S("KeyZ", 0x2C, 44), S("KeyX", 0x2D, 45), S("KeyC", 0x2E, 46), S("KeyV", 0x2F, 47), S("KeyB", 0x30, 48),
    S("KeyN", 0x31, 49), S("KeyM", 0x32, 50),
    S("Comma", 0x33, 51), S("Period", 0x34, 52), S("Slash", 0x35, 53), S("ShiftRight", 0x36, 54),
    S("NumpadMultiply", 0x37, 55), S("AltLeft", 0x38, 56), S("Space", 0x39, 57), S("CapsLock", 0x3A, 58),
    S("F1", 0x3B, 59), S("F2", 0x3C, 60), S("F3", 0x3D, 61), S("F4", 0x3E, 62), S("F5", 0x3F, 63),
    S("F6", 0x40, 64), S("F7", 0x41, 65), S("F8", 0x42, 66), S("F9", 0x43, 67), S("F10", 0x44, 68),
    S("ScrollLock", 0x46, 70),
    S("Numpad7", 0x47, 71), S("Numpad8", 0x48, 72), S("Numpad9", 0x49, 73), S("NumpadSubtract", 0x4A, 74),
    S("Numpad4", 0x4B, 75), S("Numpad5", 0x4C, 76), S("Numpad6", 0x4D, 77), S("NumpadAdd", 0x4E, 78),
    S("Numpad1", 0x4F, 79), S("Numpad2", 0x50, 80), S("Numpad3", 0x51, 81), S("Numpad0", 0x52, 82),
    S("NumpadDecimal", 0x53, 83),
    S("IntlBackslash", 0x56, 86), S("F11", 0x57, 87), S("F12", 0x58, 88), S("NumpadEqual", 0x59, 117),
    S("F13", 0x64, 183), S("F14", 0x65, 184), S("F15", 0x66, 185), S("F16", 0x67, 186), S("F17", 0x68, 187),
    S("F18", 0x69, 188), S("F19", 0x6A, 189), S("F20", 0x6B, 190), S("F21", 0x6C, 191), S("F22", 0x6D, 192),
    S("F23", 0x6E, 193),
    S("KanaMode", 0x70, 93), S("IntlRo", 0x73, 89), S("F24", 0x76, 194), S("Convert", 0x79, 92),
    S("NonConvert", 0x7B, 94), S("IntlYen", 0x7D, 124), S("NumpadComma", 0x7E, 121),
    S("Lang2", 0xF1, 123), S("Lang1", 0xF2, 122),

    E("MediaTrackPrevious", 0x10, 165), E("MediaTrackNext", 0x19, 163), E("NumpadEnter", 0x1C, 96),
    E("ControlRight", 0x1D, 97),
    E("AudioVolumeMute", 0x20, 113), E("LaunchApp2", 0x21, 140), E("MediaPlayPause", 0x22, 164),
    E("MediaStop", 0x24, 166),
    E("AudioVolumeDown", 0x2E, 114), E("AudioVolumeUp", 0x30, 115), E("BrowserHome", 0x32, 172),
    E("NumpadDivide", 0x35, 98), E("PrintScreen", 0x37, 99), E("AltRight", 0x38, 100),
    E("NumLock", 0x45, 69),
    E("Home", 0x47, 102), E("ArrowUp", 0x48, 103), E("PageUp", 0x49, 104), E("ArrowLeft", 0x4B, 105),
    E("ArrowRight", 0x4D, 106), E("End", 0x4F, 107), E("ArrowDown", 0x50, 108), E("PageDown", 0x51, 109),
    E("Insert", 0x52, 110), E("Delete", 0x53, 111),
    E("MetaLeft", 0x5B, 125), E("OSLeft", 0x5B, 125), E("MetaRight", 0x5C, 126), E("OSRight", 0x5C, 126),
    E("ContextMenu", 0x5D, 127), E("Power", 0x5E, 116), E("Sleep", 0x5F, 142),
    E("WakeUp", 0x63, 143),
    E("BrowserSearch", 0x65, 217), E("BrowserFavorites", 0x66, 156), E("BrowserRefresh", 0x67, 173),
    E("BrowserStop", 0x68, 128), E("BrowserForward", 0x69, 159), E("BrowserBack", 0x6A, 158),
    E("LaunchApp1", 0x6B, 144), E("LaunchMail", 0x6C, 155), E("MediaSelect", 0x6D, 171),

    KeyEntry{"Pause", KeyId{true, kVkPause, false}, 119},
};

}  // namespace

std::span<const KeyEntry> key_table() { return kKeys; }

const KeyEntry* find_key(std::string_view code) {
  // The bounds fit the table's names, from F1 with 2 bytes to MediaTrackPrevious with 18; a longer
  // name added to the table would never be found unless the limit grows with it. Overlong input is
  // turned away before the walk.
  if (code.size() < 2 || code.size() > 18) return nullptr;
  for (const auto& k : kKeys)
    if (k.code == code) return &k;
  return nullptr;
}

// All three fields must match: virtual key 0x13 is Pause, while scan code 0x13 is KeyR. For an id
// with two names the first entry wins, so extended 0x5B gives MetaLeft.
const KeyEntry* find_key(const KeyId& id) {
  for (const auto& k : kKeys)
    if (k.id == id) return &k;
  return nullptr;
}

}  // namespace tessary::app::input
