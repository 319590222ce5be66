/*
 * Turns one controller event into keyboard and mouse records and passes them on as a single list.
 * inject_input fills the state's pending list, send_pending hands it to the state's send, and the
 * held keys and buttons are updated on the way so that release_held_keys can later make an up
 * record for each of them. Events that mean nothing here, such as an unknown key, leave the list
 * empty and send nothing.
 */
#include "app/host/input/records.h"

#include <algorithm>
#include <cmath>

#include "app/host/input/input.h"
#include "app/host/input/keys.h"
#include "base/log.h"

namespace tessary::app::input {
namespace {

constexpr std::string_view kRecordsLog = "tessary_lib::host::input";

std::uint32_t button_value(const proto::MouseButton& b) { return b.value; }

// The whole number nearest to v, halves away from zero.
std::int64_t nearest(double v) { return std::llround(v); }

float unit(float v) {
  if (std::isnan(v)) return 0.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

// The distance from the first pixel to the last: 1920 gives 1919, and 0 or 1 gives 0 without
// wrapping below zero.
std::int32_t span_of(std::uint32_t n) { return n > 1 ? std::int32_t(n - 1) : 0; }

Record key_record(const KeyId& id, bool up) {
  Record r;
  r.type = Record::Type::Keyboard;
  if (id.virtual_key) {
    r.vk = id.code;
    r.flags = up ? key_flags::kKeyUp : 0;
  } else {
    r.scan = id.code;
    r.flags = key_flags::kScanCode | (id.extended ? key_flags::kExtended : 0) | (up ? key_flags::kKeyUp : 0);
  }
  return r;
}

Record mouse_record(std::uint32_t flags, std::uint32_t data = 0, std::int32_t dx = 0, std::int32_t dy = 0) {
  Record r;
  r.type = Record::Type::Mouse;
  r.flags = flags;
  r.mouse_data = data;
  r.dx = dx;
  r.dy = dy;
  return r;
}

std::optional<Record> button_record(std::uint32_t button, bool down) {
  using namespace mouse_flags;
  switch (button) {
    case proto::MouseButton::Left: return mouse_record(down ? kLeftDown : kLeftUp);
    case proto::MouseButton::Right: return mouse_record(down ? kRightDown : kRightUp);
    case proto::MouseButton::Middle: return mouse_record(down ? kMiddleDown : kMiddleUp);
    case proto::MouseButton::Back: return mouse_record(down ? kXDown : kXUp, kXButton1);
    case proto::MouseButton::Forward: return mouse_record(down ? kXDown : kXUp, kXButton2);
    default: return std::nullopt;
  }
}

// Decodes one UTF-8 sequence at `i`; invalid bytes give U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return std::uint8_t(s[k]); };
  std::uint8_t c = b(i);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A stray continuation byte, an impossible lead byte or a sequence cut off by the end of the
  // text. Stepping one byte, not n, keeps a good character right behind it.
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits: 0xC3 0xA9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    v = v << 6 | (b(i + k) & 0x3F);
  }
  i += n;
  // Four bytes can hold values up to 0x1FFFFF, past the end of Unicode.
  return v > 0x10FFFF ? 0xFFFD : v;
}

}  // namespace

std::string debug_string(const Record& r) {
  if (r.type == Record::Type::Keyboard) return fmt::format("key vk={:#x} scan={:#x} flags={:#x}", r.vk, r.scan, r.flags);
  return fmt::format("mouse dx={} dy={} data={} flags={:#x}", r.dx, r.dy, std::int32_t(r.mouse_data), r.flags);
}

// Only adds to pending; the caller has to follow with send_pending.
void release_held_keys(InjectorState& st) {
  for (const auto& [id, evdev] : st.held_keys) st.pending.push_back(key_record(id, true));
  st.held_keys.clear();
  for (std::uint32_t b : st.held_buttons)
    if (auto r = button_record(b, false)) st.pending.push_back(*r);
  st.held_buttons.clear();
}

void send_pending(InjectorState& st) {
  if (st.pending.empty()) return;
  st.send(std::move(st.pending));
  // A moved-from vector has no promised content, so it is emptied for the next event.
  st.pending.clear();
}

void inject_input(InjectorState& st, const proto::InputEvent& event, const proto::DisplayInfo& d) {
  st.pending.clear();
  using E = proto::InputEvent;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::MouseMove>) {
          // NaN becomes 0 before any clamp or conversion; infinities clamp.
          double px = double(d.x) + double(unit(e.x)) * span_of(d.width);
          double py = double(d.y) + double(unit(e.y)) * span_of(d.height);
          VirtualScreen vs = st.screen();
          // Scales a pixel to 0..65535 over the whole virtual screen: pixel 1920 of a 3840 wide
          // screen gives 1920 * 65535 / 3839, rounded to 32776. Taking at least 2 as the width
          // keeps the divisor above 0, and the clamp holds a display that reaches past the
          // screen's edge.
          auto nx = std::clamp<std::int64_t>(nearest((px - vs.x) * 65535.0 / (std::max(vs.width, 2) - 1)), 0, 65535);
          auto ny = std::clamp<std::int64_t>(nearest((py - vs.y) * 65535.0 / (std::max(vs.height, 2) - 1)), 0, 65535);
          st.pending.push_back(mouse_record(mouse_flags::kMove | mouse_flags::kVirtualDesk | mouse_flags::kAbsolute, 0,
                                            std::int32_t(nx), std::int32_t(ny)));
        } else if constexpr (std::is_same_v<T, E::MouseDelta>) {
          st.pending.push_back(mouse_record(mouse_flags::kMove, 0, e.dx, e.dy));
        } else if constexpr (std::is_same_v<T, E::MouseButton>) {
          std::uint32_t b = button_value(e.button);
          auto r = button_record(b, e.down);
          // Leaves before the held set changes, so an unknown button is never recorded as held.
          if (!r) return;
          if (e.down)
            st.held_buttons.insert(b);
          else
            st.held_buttons.erase(b);
          st.pending.push_back(*r);
        } else if constexpr (std::is_same_v<T, E::Wheel>) {
          if (e.dy != 0) st.pending.push_back(mouse_record(mouse_flags::kWheel, std::uint32_t(std::int32_t(e.dy))));
          if (e.dx != 0) st.pending.push_back(mouse_record(mouse_flags::kHWheel, std::uint32_t(std::int32_t(e.dx))));
        } else if constexpr (std::is_same_v<T, E::Key>) {
          const KeyEntry* k = find_key(e.code);
          if (!k) return;
          if (e.down) {
            // A repeated down keeps one entry but is still sent, so key repeat gets through and
            // one up ends it.
            st.held_keys[k->id] = k->evdev;
            st.pending.push_back(key_record(k->id, false));
          } else if (st.held_keys.erase(k->id)) {
            st.pending.push_back(key_record(k->id, true));
          }
        } else if constexpr (std::is_same_v<T, E::Text>) {
          for (std::size_t i = 0; i < e.text.size();) {
            char32_t c = next_char(e.text, i);
            if (c == 0) continue;
            std::uint16_t units[2];
            int n = 1;
            if (c > 0xFFFF) {
              // U+1F600 becomes 0xD83D from 0xF600 >> 10 = 0x3D, and 0xDE00 from its low ten bits,
              // 0x200.
              units[0] = std::uint16_t(0xD800 + ((c - 0x10000) >> 10));
              units[1] = std::uint16_t(0xDC00 + (c & 0x3FF));
              n = 2;
            } else {
              units[0] = std::uint16_t(c);
            }
            // Each unit is pressed and let go at once, so text never enters held_keys.
            for (int u = 0; u < n; ++u) {
              Record r;
              r.type = Record::Type::Keyboard;
              r.scan = units[u];
              r.flags = key_flags::kUnicode;
              st.pending.push_back(r);
              r.flags |= key_flags::kKeyUp;
              st.pending.push_back(r);
            }
          }
        } else if constexpr (std::is_same_v<T, E::ReleaseAll>) {
          release_held_keys(st);
        } else if constexpr (std::is_same_v<T, E::System>) {
          if (e.action == proto::SystemAction::SecureAttention)
            TLOG_WARN(kRecordsLog, "can't send Ctrl+Alt+Del: {}", "not available on this platform");
        }
      },
      event.v);
  // Also reached after the early returns above, which leave just the lambda; pending is then
  // empty.
  send_pending(st);
}

}  // namespace tessary::app::input
