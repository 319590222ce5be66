// Injection into the X server through XTest, on `tessary-input`'s own connection. Keys go by
// their Linux input codes (X key code = input code + 8). Text is typed by the keymap's own keys
// where it has the character on a key's first level, or on its second one with Shift held;
// other characters go through spare key codes bound to their key symbols: a pool bound a batch
// at a time, so the keymap doesn't change per character (each change reaches every X client),
// and a code that was typed isn't bound again until clients have had time to resolve it.
// Text comes out as it was sent whatever the keyboard's locks: Caps Lock would give the letters
// of the keymap's keys, and every bound character, in capitals, and a locked second layout other
// symbols, so the locks are lifted while the text's keys are typed and set again straight after.

#include <xcb/xcb.h>
#include "app/host/input/xcb_xkb.h"
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "app/host/input/input.h"
#include "base/log.h"

namespace tessary::app::input {
namespace {

constexpr std::string_view kXtestLog = "tessary_lib::host::input";
using Clock = std::chrono::steady_clock;
constexpr auto kReconnectEvery = std::chrono::seconds(1);
// A code typed this recently may still be looked up by a slow client. A client resolves a key
// press with the keymap it fetched when it read the mapping change before it, so one that reads
// its events later than this after the server made them would read a rebound code as its new
// character: X tells nobody when another client has caught up, so the time is all there is.
// Characters on the keymap's keys need no code; only text of many characters the keymap lacks
// waits for it, at most the pool's size (19 codes on Xvfb's keymap) per second.
constexpr auto kSettle = std::chrono::seconds(1);
// Bound text keys are given back after this much quiet, and never before they settled.
constexpr auto kRestoreAfter = std::chrono::seconds(1);

std::uint32_t keysym_of(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': return 0xFF0D;  // Return
    case U'\t': return 0xFF09;
    case U'\b': return 0xFF08;
    case 0x1B: return 0xFF1B;
    default: break;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return 0;
  if (c < 0x100) return std::uint32_t(c);
  return 0x01000000u | std::uint32_t(c);
}

class XTestInjector final : public Injector {
 public:
  XTestInjector() { connect(); }
  ~XTestInjector() override { disconnect(); }

  VirtualScreen virtual_screen() override { return screen_; }

  void inject(std::span<const Record> records) override {
    if (!ready()) return;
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
      if (r.type == Record::Type::Keyboard)
        key(r);
      else
        mouse(r);
    }
    type_text();
    xcb_flush(conn_);
    last_activity_ = Clock::now();
    if (xcb_connection_has_error(conn_)) {
      TLOG_WARN(kXtestLog, "lost the X connection for input, reconnecting");
      disconnect();
    }
  }

  void idle() override {
    if (!conn_) return;
    const auto now = Clock::now();
    if (now - last_activity_ < kRestoreAfter) return;
    bool any = std::any_of(pool_.begin(), pool_.end(), [](const Slot& s) { return s.ch != 0; });
    if (!any) return;
    // Giving a code back is a rebinding too.
    if (std::any_of(pool_.begin(), pool_.end(), [&](const Slot& s) { return s.ch && now - s.used < kSettle; })) return;
    for (auto& s : pool_) s.ch = 0;
    bound_.clear();
    apply_pool();
    xcb_flush(conn_);
  }

 private:
  struct Slot {
    xcb_keycode_t code = 0;
    char32_t ch = 0;
    Clock::time_point used{};
  };
  // A key of the keymap that gives a symbol on its own, or with Shift held.
  struct Direct {
    xcb_keycode_t code = 0;
    bool shifted = false;
  };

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
    }
    if (!xkb_) TLOG_DEBUG(kXtestLog, "no XKB: text typed with Caps Lock on comes out in capitals");
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    screen_ = VirtualScreen{0, 0, it.data->width_in_pixels, it.data->height_in_pixels};
    load_keymap(setup->min_keycode, setup->max_keycode);
    return true;
  }

  void disconnect() {
    if (!conn_) return;
    if (std::any_of(pool_.begin(), pool_.end(), [](const Slot& s) { return s.ch != 0; })) {
      for (auto& s : pool_) s.ch = 0;
      apply_pool();
      xcb_flush(conn_);
    }
    xcb_disconnect(conn_);
    conn_ = nullptr;
    pool_.clear();
    bound_.clear();
  }

  // The pool is every key code without any key symbol.
  void load_keymap(xcb_keycode_t lo, xcb_keycode_t hi) {
    pool_.clear();
    bound_.clear();
    keymap_.clear();
    direct_.clear();
    shift_ = 0;
    if (auto* mods = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr)) {
      // The first row of the modifier map is Shift's.
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      for (int i = 0; i < mods->keycodes_per_modifier && !shift_; ++i) shift_ = codes[i];
      free(mods);
    }
    auto* reply = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, lo, std::uint8_t(hi - lo + 1)), nullptr);
    if (!reply) return;
    per_code_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    free(reply);
    min_code_ = lo;
    auto row_of = [&](int code) { return keymap_.begin() + std::ptrdiff_t(code - lo) * per_code_; };
    for (int code = lo; code <= hi; ++code) {
      auto row = row_of(code);
      if (std::all_of(row, row + per_code_, [](xcb_keysym_t s) { return s == 0; }))
        pool_.push_back(Slot{xcb_keycode_t(code), 0, {}});
      else if (per_code_ > 0 && row[0] != 0 && !direct_.contains(row[0]))
        direct_[row[0]] = Direct{xcb_keycode_t(code), false};  // typed without a modifier: no binding needed
    }
    // Second levels after every first one, so that a symbol on both is typed without Shift. Only
    // characters: a key's second level isn't Shift's for every key type (keypad, function keys).
    if (shift_ && per_code_ > 1) {
      for (int code = lo; code <= hi; ++code) {
        xcb_keysym_t second = row_of(code)[1];
        bool character = (second >= 0x20 && second < 0x100) || (second & 0xFF000000u) == 0x01000000u;
        if (character && !direct_.contains(second)) direct_[second] = Direct{xcb_keycode_t(code), true};
      }
    }
    TLOG_DEBUG(kXtestLog, "spare key codes for text", log::field("count", pool_.size()));
  }

  // Sends the pool's bindings in one request, covering the codes from the first spare one to
  // the last; the codes in between keep the symbols they had.
  void apply_pool() {
    if (pool_.empty() || per_code_ == 0) return;
    for (const auto& slot : pool_) {
      auto row = keymap_.begin() + std::ptrdiff_t(slot.code - min_code_) * per_code_;
      std::fill(row, row + per_code_, 0);
      // Both levels of both groups, so that neither Shift nor a second layout changes it.
      if (slot.ch) std::fill(row, row + std::min<std::size_t>(per_code_, 4), keysym_of(slot.ch));
    }
    const xcb_keycode_t first = pool_.front().code, last = pool_.back().code;
    xcb_change_keyboard_mapping(conn_, std::uint8_t(last - first + 1), first, per_code_,
                                keymap_.data() + std::size_t(first - min_code_) * per_code_);
  }

  void press(xcb_keycode_t code) {
    xcb_test_fake_input(conn_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
  }

  void type(const std::u32string& text) {
    if (pool_.empty()) return;
    std::size_t i = 0;
    while (i < text.size()) {
      // Bind as many of the next characters as free or settled codes allow, then type them.
      auto now = Clock::now();
      std::vector<bool> taken(pool_.size(), false);
      bool changed = false;
      std::size_t j = i;
      for (; j < text.size(); ++j) {
        char32_t c = text[j];
        if (!keysym_of(c) || direct_.contains(keysym_of(c))) continue;
        if (auto b = bound_.find(c); b != bound_.end()) {
          taken[b->second] = true;
          continue;
        }
        std::optional<std::size_t> pick;
        for (std::size_t k = 0; k < pool_.size(); ++k) {
          if (taken[k]) continue;
          if (pool_[k].ch == 0) {
            pick = k;
            break;
          }
          if (now - pool_[k].used >= kSettle && (!pick || pool_[k].used < pool_[*pick].used)) pick = k;
        }
        if (!pick) break;
        if (pool_[*pick].ch) bound_.erase(pool_[*pick].ch);
        pool_[*pick].ch = c;
        bound_[c] = *pick;
        taken[*pick] = true;
        changed = true;
      }
      if (j == i) {
        // Every code was typed a moment ago: let clients catch up.
        xcb_flush(conn_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (changed) apply_pool();
      const Locks locks = lift_locks();
      std::vector<std::size_t> typed;
      for (; i < j; ++i) {
        if (auto d = direct_.find(keysym_of(text[i])); d != direct_.end()) {
          if (d->second.shifted) xcb_test_fake_input(conn_, XCB_KEY_PRESS, shift_, XCB_CURRENT_TIME, root_, 0, 0, 0);
          press(d->second.code);
          if (d->second.shifted) xcb_test_fake_input(conn_, XCB_KEY_RELEASE, shift_, XCB_CURRENT_TIME, root_, 0, 0, 0);
          continue;
        }
        auto b = bound_.find(text[i]);
        if (b == bound_.end()) continue;
        press(pool_[b->second].code);
        typed.push_back(b->second);
      }
      restore_locks(locks);
      // The settle time counts from when the server has made these key events, not from when
      // they were queued here: a busy server can take longer than the settle time to get to them.
      std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
      const auto done = Clock::now();
      for (auto k : typed) pool_[k].used = done;
    }
  }

  // The keyboard's locked modifiers and group, as they were before they were lifted.
  struct Locks {
    std::uint8_t mods = 0;
    std::uint8_t group = 0;
  };

  // Lifts every locked modifier and a locked group, so that the keys typed next give their
  // first or (with Shift) second symbol of the first group, which is what the text was mapped to.
  Locks lift_locks() {
    Locks l;
    if (!xkb_) return l;
    auto* st = xcb_xkb_get_state_reply(conn_, xcb_xkb_get_state(conn_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (!st) return l;
    l = {st->lockedMods, st->lockedGroup};
    free(st);
    if (l.mods || l.group) xcb_xkb_latch_lock_state(conn_, XCB_XKB_ID_USE_CORE_KBD, l.mods, 0, 1, 0, 0, 0, 0);
    return l;
  }

  void restore_locks(const Locks& l) {
    if (l.mods || l.group) xcb_xkb_latch_lock_state(conn_, XCB_XKB_ID_USE_CORE_KBD, l.mods, l.mods, 1, l.group, 0, 0, 0);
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
  std::uint8_t per_code_ = 0;
  xcb_keycode_t min_code_ = 8;
  std::vector<xcb_keysym_t> keymap_;  // our copy, from the first code on
  std::vector<Slot> pool_;
  std::map<char32_t, std::size_t> bound_;
  std::map<xcb_keysym_t, Direct> direct_;  // symbols the keymap has on a key's first or second level
  xcb_keycode_t shift_ = 0;               // a key of the Shift modifier, 0 when the map has none
  std::int32_t wheel_x_ = 0, wheel_y_ = 0;
  bool warned_ = false;
  bool xkb_ = false;  // the server has XKB and this connection uses it
  Clock::time_point last_attempt_{};
  Clock::time_point last_activity_{};
};

}  // namespace

std::unique_ptr<Injector> make_xtest_injector() { return std::make_unique<XTestInjector>(); }

}  // namespace tessary::app::input
