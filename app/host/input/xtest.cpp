// Injection into the X server through XTest, on `tessary-input`'s own connection. Keys go by
// their Linux input codes (X key code = input code + 8). Text is typed by the keymap's own keys
// and spare key codes bound to the characters it lacks (spare_keys.h), with the keyboard's locks
// lifted meanwhile (keyboard_locks.h). The server's own repeat of held keys is off for the
// injected keys while this runs.

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include "app/host/input/xcb_xkb.h"
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "app/host/input/input.h"
#include "app/host/input/keyboard_locks.h"
#include "app/host/input/keys.h"
#include "app/host/input/spare_keys.h"
#include "base/log.h"

namespace tessary::app::input {
namespace {

constexpr std::string_view kXtestLog = "tessary_lib::host::input";
using Clock = std::chrono::steady_clock;
constexpr auto kReconnectEvery = std::chrono::seconds(1);
// Bound text keys are given back after this much quiet, and never before they settled.
constexpr auto kRestoreAfter = std::chrono::seconds(1);

// Present (one 8-bit integer, 1) while a process of ours holds off the repeat of XTEST's keyboard
// that the user had on.
constexpr std::string_view kRepeatProperty = "_TESSARY_INPUT_REPEAT_WAS_ON";

class XTestInjector final : public Injector {
 public:
  XTestInjector() { connect(); }
  ~XTestInjector() override { disconnect(); }

  VirtualScreen virtual_screen() override { return screen_; }

  void inject(std::span<const Record> records, const std::atomic<bool>* cancelled) override {
    if (!ready()) return;
    cancelled_ = cancelled;
    follow_changes();
    char16_t high = 0;
    std::u32string text;
    auto type_text = [&] {
      if (!text.empty()) type(text);
      text.clear();
    };
    for (const Record& r : records) {
      if (r.type == Record::Type::Keyboard && (r.flags & key_flags::kUnicode)) {
        if (r.flags & key_flags::kKeyUp) continue;
        char16_t u = char16_t(r.scan);
        if (u >= 0xD800 && u < 0xDC00) {
          high = u;  // a high surrogate alone is dropped when no low one follows
        } else if (u >= 0xDC00 && u < 0xE000) {
          if (high) text.push_back(char32_t(0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00)));
          high = 0;
        } else {
          high = 0;
          text.push_back(u);
        }
        continue;
      }
      type_text();
      high = 0;
      if (stopped()) break;
      if (r.type == Record::Type::Keyboard)
        key(r);
      else
        mouse(r);
    }
    type_text();
    // The list is done when the server has made its events: a session that ends after this
    // sees nothing of it come later.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    cancelled_ = nullptr;
    last_activity_ = Clock::now();
    if (xcb_connection_has_error(conn_)) {
      TLOG_WARN(kXtestLog, "lost the X connection for input, reconnecting");
      disconnect();
    }
  }

  void idle() override {
    if (!conn_) return;
    follow_changes();
    const auto now = Clock::now();
    if (now - last_activity_ < kRestoreAfter || !keys_.may_give_back(now)) return;
    keys_.unbind_all();
    xcb_flush(conn_);
  }

  void shutdown() override { disconnect(); }

 private:
  bool stopped() const { return cancelled_ && cancelled_->load(); }

  bool ready() {
    if (conn_) return true;
    if (Clock::now() - last_attempt_ < kReconnectEvery) return false;
    return connect();
  }

  bool connect() {
    last_attempt_ = Clock::now();
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
    std::string why;
    if (xcb_connection_has_error(c)) {
      why = "can't connect to the X display";
    } else {
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
      if (!ext || !ext->present) why = "the X server has no XTEST extension";
    }
    if (!why.empty()) {
      xcb_disconnect(c);
      if (!warned_) TLOG_WARN(kXtestLog, "input injection is unavailable, dropping input: {}", why);
      warned_ = true;
      return false;
    }
    warned_ = false;
    conn_ = c;
    xkb_ = false;
    if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xkb_id); ext && ext->present) {
      if (auto* r = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr)) {
        xkb_ = r->supported;
        free(r);
      }
      if (xkb_) {
        xkb_event_ = ext->first_event;
        xkb_major_ = ext->major_opcode;
        // A new layout, or a change of the keys' symbols by anybody (this connection's own too).
        const std::uint16_t changes = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, changes, 0, changes, 0xFF, 0xFF, nullptr);
      }
    }
    if (!xkb_) TLOG_DEBUG(kXtestLog, "no XKB: text typed with Caps Lock on comes out in capitals");
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    screen_ = VirtualScreen{0, 0, it.data->width_in_pixels, it.data->height_in_pixels};
    randr_event_ = 0;
    if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id); ext && ext->present) {
      std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 2), nullptr));
      xcb_randr_select_input(c, root_, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
      randr_event_ = ext->first_event;
    }
    keys_.attach(c, root_, xkb_, setup->min_keycode, setup->max_keycode, intern(SpareKeys::kBoundProperty));
    locks_.attach(c, xkb_);
    repeat_atom_ = intern(kRepeatProperty);
    if (xkb_) stop_server_repeat();
    keys_.load_keymap(keys_.left_bound());
    read_screen();
    return true;
  }

  xcb_atom_t intern(std::string_view name) {
    xcb_atom_t atom = 0;
    if (auto* a = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::uint16_t(name.size()), name.data()), nullptr)) {
      atom = a->atom;
      free(a);
    }
    return atom;
  }

  void disconnect() {
    if (!conn_) return;
    keys_.unbind_all();
    restore_server_repeat();
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    xcb_disconnect(conn_);
    conn_ = nullptr;
    keys_.detach();
  }

  // Reads what happened on the display since the last look: a changed keymap is read again, a
  // resized screen measured again.
  void follow_changes() {
    bool keymap = false, screen = false;
    std::optional<bool> user_repeat;  // the user's last word on the repeat since the last look
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_MAPPING_NOTIFY) {
        keymap = true;
      } else if (xkb_ && type == xkb_event_ &&
                 (ev->pad0 == XCB_XKB_MAP_NOTIFY || ev->pad0 == XCB_XKB_NEW_KEYBOARD_NOTIFY)) {
        keymap = true;  // XKB's own event type is in the byte after the response type
      } else if (xkb_ && type == xkb_event_ && ev->pad0 == XCB_XKB_CONTROLS_NOTIFY) {
        // Each notify carries the controls as its change left them: the last of the user's is
        // their setting now, whatever came on and off before it.
        auto* n = reinterpret_cast<const xcb_xkb_controls_notify_event_t*>(ev);
        if (xtest_keyboard_ && n->deviceID == xtest_keyboard_ &&
            (n->enabledControlChanges & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) && !ours(*n))
          user_repeat = (n->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) != 0;
      } else if (randr_event_ && type == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
        screen = true;
      }
      free(ev);
    }
    if (keymap) keys_.load_keymap({});
    if (screen) read_screen();
    if (user_repeat) {
      if (*user_repeat)
        hold_repeat_off();
      else
        leave_repeat_off();
    }
    // On a quiet display nothing else would send what was just asked for.
    if (keymap || user_repeat) xcb_flush(conn_);
  }

  // The server repeats a key that is held down, also one that is held by injection: a key-up
  // that comes late (a slow link, a busy host) would type the key again and again until it
  // came. The console sends the repeats of a key its user holds as further key-downs, so the
  // server's own repeating is turned off for the injected keys alone: XTEST's keyboard has
  // controls of its own, and the local keyboard keeps its repeat. Turned off again when
  // somebody (a settings program) turns it back on, given back on a normal stop; turned off by
  // somebody meanwhile, it stays off: the user's last word is what the stop leaves. The user's
  // setting is kept on the server while it is off: a process of ours that was killed leaves it
  // there, and the next one reads "off" as ours, not the user's, and gives it back when it stops.
  void stop_server_repeat() {
    xtest_keyboard_ = find_xtest_keyboard(conn_);
    repeat_was_on_ = false;
    if (!xtest_keyboard_) return;
    bool on = false;
    if (auto* r = xcb_xkb_get_controls_reply(conn_, xcb_xkb_get_controls(conn_, xtest_keyboard_), nullptr)) {
      on = r->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS;
      free(r);
    }
    const std::uint16_t controls = XCB_XKB_EVENT_TYPE_CONTROLS_NOTIFY;
    xcb_xkb_select_events(conn_, xtest_keyboard_, controls, 0, controls, 0, 0, nullptr);
    if (on || left_repeat_off()) hold_repeat_off();
  }
  void restore_server_repeat() {
    if (xtest_keyboard_ && repeat_was_on_) {
      set_repeat(true);
      if (repeat_atom_) xcb_delete_property(conn_, root_, repeat_atom_);
    }
    xtest_keyboard_ = 0;
  }
  // The note first, then the change: a kill between the two leaves the note, never a lost setting.
  // Whoever turned the repeat on (the user at start, a settings program since), it is given back.
  void hold_repeat_off() {
    repeat_was_on_ = true;
    if (repeat_atom_) {
      const std::uint8_t on = 1;
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, repeat_atom_, XCB_ATOM_INTEGER, 8, 1, &on);
    }
    set_repeat(false);
  }
  // The user turned the repeat off: that is what stays at the stop, and no note says otherwise.
  void leave_repeat_off() {
    repeat_was_on_ = false;
    if (repeat_atom_) xcb_delete_property(conn_, root_, repeat_atom_);
  }
  // Whether a change is one of ours: an "off" that comes of XKB's SetControls, the request with
  // which this process, or another of ours on the display, holds the repeat off. The user's
  // settings programs (xset, the desktops' keyboard settings) go through the core keyboard
  // control, whose notify doesn't name that request; one that goes through XKB is taken for ours,
  // and its "off" is given back at the stop as before.
  bool ours(const xcb_xkb_controls_notify_event_t& n) const {
    return !(n.enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) && n.requestMajor == xkb_major_ &&
           n.requestMinor == XCB_XKB_SET_CONTROLS;
  }
  // Whether an earlier process of ours turned the repeat off and didn't give it back.
  bool left_repeat_off() {
    if (!repeat_atom_) return false;
    auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, root_, repeat_atom_, XCB_ATOM_INTEGER, 0, 1), nullptr);
    if (!r) return false;
    const bool left = r->format == 8 && xcb_get_property_value_length(r) == 1 &&
                      *static_cast<const std::uint8_t*>(xcb_get_property_value(r)) == 1;
    free(r);
    return left;
  }
  void set_repeat(bool on) {
    const std::uint8_t per_key[32] = {};
    xcb_xkb_set_controls(conn_, xtest_keyboard_, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, XCB_XKB_BOOL_CTRL_REPEAT_KEYS,
                         on ? XCB_XKB_BOOL_CTRL_REPEAT_KEYS : 0, XCB_XKB_CONTROL_CONTROLS_ENABLED, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, 0, 0, per_key);
  }
  void read_screen() {
    if (auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr)) {
      screen_ = VirtualScreen{0, 0, std::max<std::int32_t>(g->width, 1), std::max<std::int32_t>(g->height, 1)};
      free(g);
    }
  }

  void press(xcb_keycode_t code) {
    xcb_test_fake_input(conn_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
  }

  void type(const std::u32string& text) {
    std::size_t i = 0;
    while (i < text.size() && !stopped()) {
      follow_changes();
      // Bind as many of the next characters as free or settled cells allow, then type them.
      const std::size_t j = keys_.bind(text, i, Clock::now());
      if (j == i) {
        // Every cell was typed a moment ago: let clients catch up.
        xcb_flush(conn_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      keys_.apply_pool();
      const KeyboardLocks::Saved locks = locks_.lift();
      std::vector<SpareKeys::Place> typed;
      for (; i < j && !stopped(); ++i) {
        if (const SpareKeys::Direct* d = keys_.direct_key(text[i])) {
          locks_.lock_group(0);
          tap(d->code, d->shifted);
          continue;
        }
        const SpareKeys::Place* b = keys_.bound_place(text[i]);
        if (!b) continue;
        locks_.lock_group(b->cell / 2);
        tap(keys_.code_of(*b), b->cell % 2 == 1);
        typed.push_back(*b);
      }
      locks_.restore(locks);
      // The settle time counts from when the server has made these key events, not from when
      // they were queued here: a busy server can take longer than the settle time to get to them.
      std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
      keys_.mark_typed(typed, Clock::now());
    }
  }

  // A key pressed and released, with Shift held around it for a second level.
  void tap(xcb_keycode_t code, bool shifted) {
    if (shifted) xcb_test_fake_input(conn_, XCB_KEY_PRESS, keys_.shift(), XCB_CURRENT_TIME, root_, 0, 0, 0);
    press(code);
    if (shifted) xcb_test_fake_input(conn_, XCB_KEY_RELEASE, keys_.shift(), XCB_CURRENT_TIME, root_, 0, 0, 0);
  }


  void key(const Record& r) {
    std::uint16_t evdev = 0;
    if (r.flags & key_flags::kScanCode) {
      const KeyEntry* k = find_key(KeyId{false, r.scan, (r.flags & key_flags::kExtended) != 0});
      if (!k) return;
      evdev = k->evdev;
    } else if (r.vk == kVkPause) {
      evdev = find_key(KeyId{true, kVkPause, false})->evdev;
    } else {
      return;
    }
    std::uint8_t type = (r.flags & key_flags::kKeyUp) ? XCB_KEY_RELEASE : XCB_KEY_PRESS;
    xcb_test_fake_input(conn_, type, std::uint8_t(evdev + 8), XCB_CURRENT_TIME, root_, 0, 0, 0);
  }

  void click(std::uint8_t button, std::int32_t times) {
    for (std::int32_t i = 0; i < times; ++i) {
      xcb_test_fake_input(conn_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, root_, 0, 0, 0);
      xcb_test_fake_input(conn_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, root_, 0, 0, 0);
    }
  }

  void button(std::uint8_t b, bool down) {
    xcb_test_fake_input(conn_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, root_, 0, 0, 0);
  }

  void mouse(const Record& r) {
    using namespace mouse_flags;
    if (r.flags & kMove) {
      if (r.flags & kAbsolute) {
        const VirtualScreen& v = screen_;
        auto to_root = [](std::int32_t n, std::int32_t origin, std::int32_t size) {
          return origin + std::int32_t(std::llround(double(n) * (size - 1) / 65535.0));
        };
        auto x = std::clamp(to_root(r.dx, v.x, v.width), -32768, 32767);
        auto y = std::clamp(to_root(r.dy, v.y, v.height), -32768, 32767);
        xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, std::int16_t(x), std::int16_t(y), 0);
      } else {
        xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE,
                            std::int16_t(std::clamp(r.dx, -32768, 32767)), std::int16_t(std::clamp(r.dy, -32768, 32767)), 0);
      }
    }
    if (r.flags & kLeftDown) button(1, true);
    if (r.flags & kLeftUp) button(1, false);
    if (r.flags & kRightDown) button(3, true);
    if (r.flags & kRightUp) button(3, false);
    if (r.flags & kMiddleDown) button(2, true);
    if (r.flags & kMiddleUp) button(2, false);
    if (r.flags & (kXDown | kXUp)) {
      std::uint8_t b = r.mouse_data == kXButton1 ? 8 : r.mouse_data == kXButton2 ? 9 : 0;
      if (b && (r.flags & kXDown)) button(b, true);
      if (b && (r.flags & kXUp)) button(b, false);
    }
    // A click per 120 units; what is left over waits for the next wheel record of its axis.
    if (r.flags & kWheel) {
      wheel_y_ += std::int32_t(r.mouse_data);
      std::int32_t clicks = wheel_y_ / 120;
      wheel_y_ -= clicks * 120;
      click(clicks > 0 ? 4 : 5, std::abs(clicks));
    }
    if (r.flags & kHWheel) {
      wheel_x_ += std::int32_t(r.mouse_data);
      std::int32_t clicks = wheel_x_ / 120;
      wheel_x_ -= clicks * 120;
      click(clicks > 0 ? 7 : 6, std::abs(clicks));
    }
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  VirtualScreen screen_;
  SpareKeys keys_;
  KeyboardLocks locks_;
  std::int32_t wheel_x_ = 0, wheel_y_ = 0;
  bool warned_ = false;
  bool xkb_ = false;  // the server has XKB and this connection uses it
  std::uint16_t xtest_keyboard_ = 0;  // XTEST's keyboard device, whose repeat is off while we run
  bool repeat_was_on_ = false;        // and was on before
  std::uint8_t xkb_event_ = 0, randr_event_ = 0;  // the extensions' first event numbers
  std::uint8_t xkb_major_ = 0;  // XKB's request number, which its notifies name
  xcb_atom_t repeat_atom_ = 0;
  const std::atomic<bool>* cancelled_ = nullptr;  // the current list's session has ended
  Clock::time_point last_attempt_{};
  Clock::time_point last_activity_{};
};

}  // namespace

std::unique_ptr<Injector> make_xtest_injector() { return std::make_unique<XTestInjector>(); }

}  // namespace tessary::app::input