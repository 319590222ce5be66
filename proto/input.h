#pragma once
// Input events: one keyboard, mouse, touch or system event of a controller's input batch.
// A list of events is forward compatible item by item: an event of a kind this version
// doesn't know is dropped, the others are kept in order.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "proto/cbor.h"
#include "proto/open_enum.h"

namespace tessary::proto {

struct MouseButton {
  enum : std::uint32_t { Left, Right, Middle, Back, Forward };
  PROTO_OPEN_ENUM(MouseButton, 5)
};
struct TouchPhase {
  enum : std::uint32_t { Down, Move, Up, Cancel };
  PROTO_OPEN_ENUM(TouchPhase, 4)
};
struct SystemAction {
  enum : std::uint32_t {
    Back, Home, Recents, Notifications, QuickSettings, Screenshot, LockScreen, PowerMenu, VolumeUp, VolumeDown,
    SecureAttention,
  };
  PROTO_OPEN_ENUM(SystemAction, 11)
};
// The console's names ("left", "secureAttention"); empty for Unknown.
std::string_view mouse_button_name(MouseButton b);
std::string_view touch_phase_name(TouchPhase p);
std::string_view system_action_name(SystemAction a);

struct InputEvent {
  struct MouseMove {  // fractions of the shown screen, 0..1 (the host clamps)
    float x = 0, y = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
  };
  struct MouseDelta {
    std::int32_t dx = 0, dy = 0;
    friend bool operator==(const MouseDelta&, const MouseDelta&) = default;
  };
  struct MouseButton {
    proto::MouseButton button;
    bool down = false;
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
  };
  struct Wheel {  // Windows wheel data, 120 per notch
    std::int16_t dx = 0, dy = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
  };
  struct Key {  // a W3C KeyboardEvent code value
    std::string code;
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
  };
  struct Touch {
    std::uint8_t id = 0;
    TouchPhase phase;
    float x = 0, y = 0;
    friend bool operator==(const Touch&, const Touch&) = default;
  };
  struct System {
    SystemAction action;
    friend bool operator==(const System&, const System&) = default;
  };
  // Wire index = alternative index.
  using Variant = std::variant<MouseMove, MouseDelta, MouseButton, Wheel, Key, Text, ReleaseAll, Touch, System>;
  Variant v;

  InputEvent();
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, InputEvent> && std::is_constructible_v<Variant, T &&>)
  InputEvent(T&& x) : v(std::forward<T>(x)) {}
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};
inline InputEvent::InputEvent() : v(ReleaseAll{}) {}

void encode_input_event(Writer& w, const InputEvent& e);
void encode_input_events(Writer& w, const std::vector<InputEvent>& events);

// Reads a list of events into `out`, reusing the storage `out` already holds (events and
// their texts), so that decoding a stream of batches into one vector stops allocating.
// Events of unknown kinds are dropped with a debug line; any other error fails the list.
DecodeStatus decode_input_events(Reader& r, std::vector<InputEvent>& out);
inline DecodeStatus decode_into(Reader& r, std::vector<InputEvent>& out) { return decode_input_events(r, out); }
inline DecodeResult<std::vector<InputEvent>> decode_input_event_list(Reader& r) {
  std::vector<InputEvent> out;
  PROTO_CHECK(decode_input_events(r, out));
  return out;
}

std::string debug_string(const InputEvent& e);

}  // namespace tessary::proto
