/*
 * Writes input events to the wire, reads them back and gives them names and log text. An event
 * travels as a pair of variant index and payload array. The list decoder hands each item to
 * decode_event, which switches on the index and fills a slot of the caller's vector in place. The
 * order of the variant's alternatives, the encoder's branches and the decoder's cases must agree,
 * so a new kind of event has to be added to all of them.
 */
#include "proto/input.h"


namespace tessary::proto {

std::string_view mouse_button_name(MouseButton b) {
  // Entries follow the enumerators' order, so Right, value 1, gives "right". The known() test has
  // to come before the subscript, as an open enum can hold a number past the table. The literals
  // have static storage, so the returned view stays valid.
  static constexpr std::string_view kNames[] = {"left", "right", "middle", "back", "forward"};
  return b.known() ? kNames[b.value] : std::string_view{};
}
std::string_view touch_phase_name(TouchPhase p) {
  static constexpr std::string_view kNames[] = {"down", "move", "up", "cancel"};
  return p.known() ? kNames[p.value] : std::string_view{};
}
std::string_view system_action_name(SystemAction a) {
  // Eleven names for eleven enumerators, from Back at 0 to SecureAttention at 10. A new action
  // needs its name at the same position.
  static constexpr std::string_view kNames[] = {"back",       "home",      "recents",  "notifications",
                                                "quickSettings", "screenshot", "lockScreen", "powerMenu",
                                                "volumeUp",   "volumeDown", "secureAttention"};
  return a.known() ? kNames[a.value] : std::string_view{};
}

void encode_input_event(Writer& w, const InputEvent& e) {
  // Pressing KeyA becomes [4, ["KeyA", true]]: 4 is Key's place in the variant, and the inner
  // array holds its fields in the order decode_event reads them.
  w.array(2);
  w.uint(e.v.index());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
          w.array(2);
          w.f32(x.x);
          w.f32(x.y);
        } else if constexpr (std::is_same_v<T, InputEvent::MouseDelta> || std::is_same_v<T, InputEvent::Wheel>) {
          // Both kinds have the same payload layout, so the index written above, 1 or 3, is all
          // that tells them apart.
          w.array(2);
          w.sint(x.dx);
          w.sint(x.dy);
        } else if constexpr (std::is_same_v<T, InputEvent::MouseButton>) {
          w.array(2);
          // The raw number goes out even when it has no name here.
          w.uint(x.button.value);
          w.boolean(x.down);
        } else if constexpr (std::is_same_v<T, InputEvent::Key>) {
          w.array(2);
          w.text(x.code);
          w.boolean(x.down);
        } else if constexpr (std::is_same_v<T, InputEvent::Text>) {
          w.array(1);
          w.text(x.text);
        } else if constexpr (std::is_same_v<T, InputEvent::ReleaseAll>) {
          // The outer array has promised two items, so an event without fields still writes an
          // empty payload.
          w.array(0);
        } else if constexpr (std::is_same_v<T, InputEvent::Touch>) {
          w.array(4);
          w.uint(x.id);
          w.uint(x.phase.value);
          w.f32(x.x);
          w.f32(x.y);
        } else {
          // Only System is left for this branch. A new alternative without its own branch lands
          // here and fails to compile unless it has an action member.
          w.array(1);
          w.uint(x.action.value);
        }
      },
      e.v);
}

void encode_input_events(Writer& w, const std::vector<InputEvent>& events) {
  // The count is written before the items, so the loop must write every event and can't filter.
  w.array(events.size());
  for (const auto& e : events) encode_input_event(w, e);
}

namespace {

// The alternative `T` of `e`, keeping the object (and so a text's capacity) when it is
// already that alternative.
template <class T>
T& reuse(InputEvent& e) {
  // A reused object still holds the previous event's values until its fields are read. Otherwise
  // the assignment below destroys the old alternative, along with any references into it.
  if (auto* p = std::get_if<T>(&e.v)) return *p;
  e.v = T{};
  return std::get<T>(e.v);
}

// Decodes one event from its own bytes into `e`. An unknown kind is the unknown-variant
// error at the item's index position.
DecodeStatus decode_event(Reader& r, InputEvent& e) {
  PROTO_TRY(h, r.enum_head());
  // Dealt with before Positional::open, so the shape of the payload doesn't matter.
  if (h.index == 6) {  // ReleaseAll: the payload isn't examined
    reuse<InputEvent::ReleaseAll>(e);
    return r.skip();
  }
  // Tested before the payload is opened, so an unknown kind is reported as such whatever follows
  // it. With 6 already handled, the switch covers every index that passes, and the upper bound
  // must rise with a new alternative.
  if (h.index < 0 || h.index > 8) return unknown_variant(h.pos, h.index);
  PROTO_TRY(rec, Positional::open(r));
  switch (h.index) {
    case 0: {
      auto& x = reuse<InputEvent::MouseMove>(e);
      PROTO_CHECK(field(rec, "InputEvent::MouseMove::x", x.x));
      PROTO_CHECK(field(rec, "InputEvent::MouseMove::y", x.y));
      break;
    }
    case 1: {
      auto& x = reuse<InputEvent::MouseDelta>(e);
      PROTO_CHECK(field(rec, "InputEvent::MouseDelta::dx", x.dx));
      PROTO_CHECK(field(rec, "InputEvent::MouseDelta::dy", x.dy));
      break;
    }
    case 2: {
      auto& x = reuse<InputEvent::MouseButton>(e);
      PROTO_CHECK(field(rec, "InputEvent::MouseButton::button", x.button));
      PROTO_CHECK(field(rec, "InputEvent::MouseButton::down", x.down));
      break;
    }
    case 3: {
      auto& x = reuse<InputEvent::Wheel>(e);
      PROTO_CHECK(field(rec, "InputEvent::Wheel::dx", x.dx));
      PROTO_CHECK(field(rec, "InputEvent::Wheel::dy", x.dy));
      break;
    }
    case 4: {
      auto& x = reuse<InputEvent::Key>(e);
      PROTO_CHECK(field(rec, "InputEvent::Key::code", x.code));
      PROTO_CHECK(field(rec, "InputEvent::Key::down", x.down));
      break;
    }
    case 5: {
      auto& x = reuse<InputEvent::Text>(e);
      PROTO_CHECK(field(rec, "InputEvent::Text::text", x.text));
      break;
    }
    case 7: {
      auto& x = reuse<InputEvent::Touch>(e);
      PROTO_CHECK(field(rec, "InputEvent::Touch::id", x.id));
      PROTO_CHECK(field(rec, "InputEvent::Touch::phase", x.phase));
      PROTO_CHECK(field(rec, "InputEvent::Touch::x", x.x));
      PROTO_CHECK(field(rec, "InputEvent::Touch::y", x.y));
      break;
    }
    case 8: {
      auto& x = reuse<InputEvent::System>(e);
      PROTO_CHECK(field(rec, "InputEvent::System::action", x.action));
      break;
    }
  }
  // Comes after the last field has been read, and its status decides whether the event as a whole
  // succeeded.
  return rec.finish();
}

}  // namespace

DecodeStatus decode_input_events(Reader& r, std::vector<InputEvent>& out) {
  PROTO_TRY(h, r.array());
  // Counts the events kept so far and is also the slot for the next one. Slots from n on may hold
  // events of an earlier batch.
  std::size_t n = 0;
  for (;;) {
    PROTO_TRY(more, r.more(h));
    if (!more) break;
    // Grows only when the existing slots are used up; out is deliberately not cleared first.
    if (n == out.size()) out.emplace_back();
    // A dropped event doesn't advance n, so the next one overwrites its slot. With kinds 0, 42, 4
    // and an empty out, 0 takes slot 0, 42 is dropped from slot 1, and 4 then takes slot 1,
    // leaving n at 2.
    PROTO_TRY(kept, decode_skippable_item(r, [&](Reader& item) { return decode_event(item, out[n]); }));
    if (kept) ++n;
  }
  // Cuts off leftovers of a longer earlier batch and the slot of a dropped last event. An error
  // returns before this, leaving new and old events mixed in out.
  out.resize(n);
  return {};
}

std::string debug_string(const InputEvent& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
          // Doubled braces are fmt's escape for single ones: this prints MouseMove { x: 0.5, y:
          // 0.25 }.
          return fmt::format("MouseMove {{ x: {}, y: {} }}", x.x, x.y);
        } else if constexpr (std::is_same_v<T, InputEvent::MouseDelta>) {
          return fmt::format("MouseDelta {{ dx: {}, dy: {} }}", x.dx, x.dy);
        } else if constexpr (std::is_same_v<T, InputEvent::MouseButton>) {
          return fmt::format("MouseButton {{ button: {}, down: {} }}",
                             open_enum_debug(x.button.value, {"Left", "Right", "Middle", "Back", "Forward"}), x.down);
        } else if constexpr (std::is_same_v<T, InputEvent::Wheel>) {
          return fmt::format("Wheel {{ dx: {}, dy: {} }}", x.dx, x.dy);
        } else if constexpr (std::is_same_v<T, InputEvent::Key>) {
          // What is typed can be a password: keys and text show only their length.
          return fmt::format("Key {{ code: {}, down: {} }}", byte_count(x.code.size()), x.down);
        } else if constexpr (std::is_same_v<T, InputEvent::Text>) {
          return fmt::format("Text {{ text: {} }}", byte_count(x.text.size()));
        } else if constexpr (std::is_same_v<T, InputEvent::ReleaseAll>) {
          return "ReleaseAll";
        } else if constexpr (std::is_same_v<T, InputEvent::Touch>) {
          return fmt::format("Touch {{ id: {}, phase: {}, x: {}, y: {} }}", x.id,
                             open_enum_debug(x.phase.value, {"Down", "Move", "Up", "Cancel"}), x.x, x.y);
        } else {
          // Prints the number, not the name: SecureAttention shows as 10.
          return fmt::format("System {{ action: {} }}", x.action.value);
        }
      },
      e.v);
}

}  // namespace tessary::proto
