// Injection into the X server through XTest, on `tessary-input`'s own connection. Keys go by
// their Linux input codes (X key code = input code + 8). Text is typed by the keymap's own keys
// where it has the character on a key's first level, or on its second one with Shift held;
// other characters go through spare key codes bound to their key symbols: a pool bound a batch
// at a time, so the keymap doesn't change per character (each change reaches every X client),
// and a code that was typed isn't bound again until clients have had time to resolve it. Each
// spare code carries four characters, on both levels of two groups (Shift and the locked group
// pick one), so that a text of many distinct characters needs few bindings.
// Text comes out as it was sent whatever the keyboard's locks: Caps Lock would give the letters
// of the keymap's keys, and every bound character, in capitals, and a locked second layout other
// symbols, so the locks are lifted while the text's keys are typed and set again straight after.
//
// The keymap is the local user's: it is read again whenever it changes (a new layout), only the
// spare codes that get a character are written, and they are given back after a quiet second and
// when the process ends. The codes bound at a moment are listed in a property of the root window,
// so that the next process of ours takes back what one that was killed left bound.

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include "app/host/input/xcb_xkb.h"
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <array>
#include <map>
#include <set>
#include <string_view>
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

// The root window's property that lists the codes bound to characters (8-bit integers).
constexpr std::string_view kBoundProperty = "_TESSARY_INPUT_BOUND_KEYS";
// Present (one 8-bit integer, 1) while a process of ours holds off the repeat of XTEST's keyboard
// that the user had on.
constexpr std::string_view kRepeatProperty = "_TESSARY_INPUT_REPEAT_WAS_ON";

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

// The character a keysym of `keysym_of` stands for, 0 for any other.
char32_t char_of(std::uint32_t sym) {
  switch (sym) {
    case 0xFF0D: return U'\r';
    case 0xFF09: return U'\t';
    case 0xFF08: return U'\b';
    case 0xFF1B: return 0x1B;
    default: break;
  }
  if ((sym >= 0x20 && sym < 0x7F) || (sym >= 0xA0 && sym < 0x100)) return char32_t(sym);
  if ((sym & 0xFF000000u) == 0x01000000u && (sym & 0xFFFFFF) >= 0x100 && (sym & 0xFFFFFF) <= 0x10FFFF)
    return char32_t(sym & 0xFFFFFF);
  return 0;
}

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
    if (now - last_activity_ < kRestoreAfter) return;
    bool any = false;
    for (const auto& s : pool_) {
      for (const auto& c : s.cells) {
        if (!c.ch) continue;
        any = true;
        if (now - c.used < kSettle) return;  // giving a code back is a rebinding too
      }
    }
    if (!any) return;
    unbind_all();
    xcb_flush(conn_);
  }

  void shutdown() override { disconnect(); }

 private:
  // A code's characters: level 1 and 2 of the first group, then of the second (the columns of
  // its row in the core keymap).
  static constexpr int kCells = 4;
  struct Cell {
    char32_t ch = 0;
    Clock::time_point used{};  // typed last
  };
  struct Slot {
    xcb_keycode_t code = 0;
    std::array<Cell, kCells> cells{};
    bool dirty = false;  // its row on the server isn't what its cells say yet
    bool bound() const {
      return std::any_of(cells.begin(), cells.end(), [](const Cell& c) { return c.ch != 0; });
    }
  };
  struct Place {
    std::size_t slot = 0;
    int cell = 0;
  };
  // A key of the keymap that gives a symbol on its own, or with Shift held.
  struct Direct {
    xcb_keycode_t code = 0;
    bool shifted = false;
  };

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
    min_code_ = setup->min_keycode;
    max_code_ = setup->max_keycode;
    bound_atom_ = intern(kBoundProperty);
    repeat_atom_ = intern(kRepeatProperty);
    if (xkb_) stop_server_repeat();
    load_keymap(left_bound());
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
    unbind_all();
    restore_server_repeat();
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    xcb_disconnect(conn_);
    conn_ = nullptr;
    pool_.clear();
    bound_.clear();
  }

  // The codes an earlier process of ours left bound, as its property lists them.
  std::set<xcb_keycode_t> left_bound() {
    std::set<xcb_keycode_t> out;
    if (!bound_atom_) return out;
    auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, root_, bound_atom_, XCB_ATOM_INTEGER, 0, 256), nullptr);
    if (!r) return out;
    if (r->format == 8) {
      auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
      out.insert(p, p + xcb_get_property_value_length(r));
    }
    free(r);
    return out;
  }

  // Lists the codes bound to characters now, or removes the list when there are none.
  void write_bound_property() {
    if (!bound_atom_) return;
    std::vector<std::uint8_t> codes;
    for (const auto& s : pool_)
      if (s.bound()) codes.push_back(s.code);
    if (codes == listed_) return;
    listed_ = codes;
    if (codes.empty())
      xcb_delete_property(conn_, root_, bound_atom_);
    else
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, bound_atom_, XCB_ATOM_INTEGER, 8,
                          std::uint32_t(codes.size()), codes.data());
  }

  // Reads what happened on the display since the last look: a changed keymap is read again, a
  // resized screen measured again.
  void follow_changes() {
    bool keymap = false, screen = false, repeat_again = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_MAPPING_NOTIFY) {
        keymap = true;
      } else if (xkb_ && type == xkb_event_ &&
                 (ev->pad0 == XCB_XKB_MAP_NOTIFY || ev->pad0 == XCB_XKB_NEW_KEYBOARD_NOTIFY)) {
        keymap = true;  // XKB's own event type is in the byte after the response type
      } else if (xkb_ && type == xkb_event_ && ev->pad0 == XCB_XKB_CONTROLS_NOTIFY) {
        auto* n = reinterpret_cast<const xcb_xkb_controls_notify_event_t*>(ev);
        repeat_again |= xtest_keyboard_ && n->deviceID == xtest_keyboard_ &&
                        (n->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS);
      } else if (randr_event_ && type == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
        screen = true;
      }
      free(ev);
    }
    if (keymap) load_keymap({});
    if (screen) read_screen();
    if (repeat_again) hold_repeat_off();
    // On a quiet display nothing else would send what was just asked for.
    if (keymap || repeat_again) xcb_flush(conn_);
  }

  // The server repeats a key that is held down, also one that is held by injection: a key-up
  // that comes late (a slow link, a busy host) would type the key again and again until it
  // came. The console sends the repeats of a key its user holds as further key-downs, so the
  // server's own repeating is turned off for the injected keys alone: XTEST's keyboard has
  // controls of its own, and the local keyboard keeps its repeat. Turned off again when
  // somebody (a settings program) turns it back on, given back on a normal stop. The user's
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

  // Whether the cell can be typed: its level needs Shift, its group XKB's locked group, and
  // either needs the column in the keymap.
  bool usable(int cell) const {
    return cell < per_code_ && (cell % 2 == 0 || shift_) && (cell / 2 == 0 || xkb_);
  }

  // The row a slot is written with: an empty level repeats the other one of its group and an
  // empty group the other group, so that the server's reading of the row (key types from the
  // symbols) gives every bound cell its character and no other.
  std::array<xcb_keysym_t, kCells> row_of(const Slot& s) const {
    std::array<xcb_keysym_t, kCells> k{};
    for (int i = 0; i < kCells; ++i) k[std::size_t(i)] = s.cells[std::size_t(i)].ch ? keysym_of(s.cells[std::size_t(i)].ch) : 0;
    for (std::size_t g : {0u, 2u}) {
      if (!k[g]) k[g] = k[g + 1];
      if (!k[g + 1]) k[g + 1] = k[g];
    }
    if (!k[2]) k[2] = k[0], k[3] = k[1];
    if (!k[0]) k[0] = k[2], k[1] = k[3];
    return k;
  }

  // Whether a keymap row is exactly what this injector writes for `s`.
  bool written_for(const xcb_keysym_t* row, const Slot& s) const {
    const auto k = row_of(s);
    for (int i = 0; i < per_code_; ++i)
      if (row[i] != (i < kCells ? k[std::size_t(i)] : 0)) return false;
    return true;
  }

  // Reads the keymap. Spare codes are those without any symbol, those still bound by this
  // injector, and (`taken_back`) those a killed process of ours left bound.
  void load_keymap(const std::set<xcb_keycode_t>& taken_back) {
    direct_.clear();
    shift_ = 0;
    if (auto* mods = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr)) {
      // The first row of the modifier map is Shift's.
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      for (int i = 0; i < mods->keycodes_per_modifier && !shift_; ++i) shift_ = codes[i];
      free(mods);
    }
    auto* reply = xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, min_code_, std::uint8_t(max_code_ - min_code_ + 1)), nullptr);
    if (!reply) return;
    per_code_ = reply->keysyms_per_keycode;
    std::vector<xcb_keysym_t> keymap(xcb_get_keyboard_mapping_keysyms(reply),
                                     xcb_get_keyboard_mapping_keysyms(reply) + xcb_get_keyboard_mapping_keysyms_length(reply));
    free(reply);
    const std::vector<Slot> before = std::move(pool_);
    pool_.clear();
    bound_.clear();
    auto row_of = [&](int code) { return keymap.data() + std::ptrdiff_t(code - min_code_) * per_code_; };
    std::vector<bool> spare(256, false);
    for (int code = min_code_; code <= max_code_ && per_code_ > 0; ++code) {
      const xcb_keysym_t* row = row_of(code);
      auto old = std::find_if(before.begin(), before.end(), [&](const Slot& s) { return s.code == code; });
      if (std::all_of(row, row + per_code_, [](xcb_keysym_t s) { return s == 0; })) {
        Slot s{xcb_keycode_t(code)};
        if (old != before.end())  // a client may still resolve what a cell was
          for (int i = 0; i < kCells; ++i) s.cells[std::size_t(i)].used = old->cells[std::size_t(i)].used;
        pool_.push_back(s);
      } else if (old != before.end() && old->bound() && written_for(row, *old)) {
        Slot s = *old;  // ours, as we left it
        s.dirty = false;
        pool_.push_back(s);
      } else if (taken_back.contains(xcb_keycode_t(code)) &&
                 std::all_of(row, row + per_code_, [](xcb_keysym_t k) { return k == 0 || char_of(k); }) &&
                 std::all_of(row + std::min<int>(per_code_, kCells), row + per_code_, [](xcb_keysym_t k) { return k == 0; })) {
        Slot s{xcb_keycode_t(code)};  // typed long ago
        for (int i = 0; i < std::min<int>(per_code_, kCells); ++i)
          if (usable(i)) s.cells[std::size_t(i)].ch = char_of(row[i]);
        s.dirty = true;  // written again in this injector's form
        pool_.push_back(s);
      } else {
        continue;
      }
      spare[std::size_t(code)] = true;
    }
    for (std::size_t k = 0; k < pool_.size(); ++k) {
      for (int i = 0; i < kCells; ++i) {
        Cell& c = pool_[k].cells[std::size_t(i)];
        if (!c.ch) continue;
        if (bound_.contains(c.ch) || !usable(i)) {
          c.ch = 0;  // a character bound twice keeps one cell
          pool_[k].dirty = true;
        } else {
          bound_[c.ch] = Place{k, i};
        }
      }
    }
    for (int code = min_code_; code <= max_code_ && per_code_ > 0; ++code) {
      const xcb_keysym_t* row = row_of(code);
      if (!spare[std::size_t(code)] && row[0] != 0 && !direct_.contains(row[0]))
        direct_[row[0]] = Direct{xcb_keycode_t(code), false};  // typed without a modifier: no binding needed
    }
    // Second levels after every first one, so that a symbol on both is typed without Shift. Only
    // characters: a key's second level isn't Shift's for every key type (keypad, function keys).
    if (shift_ && per_code_ > 1) {
      for (int code = min_code_; code <= max_code_; ++code) {
        if (spare[std::size_t(code)]) continue;
        xcb_keysym_t second = row_of(code)[1];
        bool character = (second >= 0x20 && second < 0x100) || (second & 0xFF000000u) == 0x01000000u;
        if (character && !direct_.contains(second)) direct_[second] = Direct{xcb_keycode_t(code), true};
      }
    }
    if (pool_.size() != before.size())
      TLOG_DEBUG(kXtestLog, "spare key codes for text", log::field("count", pool_.size()));
    apply_pool();
  }

  // Writes the rows of the spare codes whose binding changed, one request per run of adjacent
  // codes: no other code of the keymap is written.
  void apply_pool() {
    if (per_code_ == 0) return;
    for (std::size_t k = 0; k < pool_.size();) {
      if (!pool_[k].dirty) {
        ++k;
        continue;
      }
      std::size_t end = k + 1;
      while (end < pool_.size() && pool_[end].dirty && pool_[end].code == pool_[end - 1].code + 1) ++end;
      std::vector<xcb_keysym_t> rows(std::size_t(end - k) * per_code_, 0);
      for (std::size_t i = k; i < end; ++i) {
        const auto r = row_of(pool_[i]);
        std::copy_n(r.begin(), std::min<int>(per_code_, kCells), rows.begin() + std::ptrdiff_t((i - k) * per_code_));
        pool_[i].dirty = false;
      }
      xcb_change_keyboard_mapping(conn_, std::uint8_t(end - k), pool_[k].code, per_code_, rows.data());
      k = end;
    }
    write_bound_property();
  }

  void unbind_all() {
    for (auto& s : pool_) {
      if (s.bound()) s.dirty = true;
      for (auto& c : s.cells) c.ch = 0;
    }
    bound_.clear();
    apply_pool();
  }

  void press(xcb_keycode_t code) {
    xcb_test_fake_input(conn_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
  }

  // Whether `c` can be typed: by a key of the keymap, or (`spare`) a spare code.
  bool direct(char32_t c) const { return keysym_of(c) && direct_.contains(keysym_of(c)); }

  void type(const std::u32string& text) {
    std::size_t i = 0;
    while (i < text.size() && !stopped()) {
      follow_changes();
      // Bind as many of the next characters as free or settled cells allow, then type them.
      // Without any spare code, characters the keymap lacks are skipped.
      auto now = Clock::now();
      std::vector<std::array<bool, kCells>> taken(pool_.size(), std::array<bool, kCells>{});
      std::size_t j = i;
      for (; j < text.size(); ++j) {
        char32_t c = text[j];
        if (!keysym_of(c) || direct(c)) continue;
        if (auto b = bound_.find(c); b != bound_.end()) {
          taken[b->second.slot][std::size_t(b->second.cell)] = true;
          continue;
        }
        if (pool_.empty()) continue;
        // A cell never bound or given back first, else the one typed longest ago; either only
        // once it has settled.
        std::optional<Place> pick;
        Clock::time_point pick_used{};
        bool pick_free = false;
        for (std::size_t k = 0; k < pool_.size(); ++k) {
          for (int n = 0; n < kCells; ++n) {
            const Cell& cell = pool_[k].cells[std::size_t(n)];
            if (!usable(n) || taken[k][std::size_t(n)] || now - cell.used < kSettle) continue;
            const bool free = cell.ch == 0;
            if (!pick || (free && !pick_free) || (free == pick_free && cell.used < pick_used)) {
              pick = Place{k, n};
              pick_used = cell.used;
              pick_free = free;
            }
          }
        }
        if (!pick) break;
        Cell& cell = pool_[pick->slot].cells[std::size_t(pick->cell)];
        if (cell.ch) bound_.erase(cell.ch);
        cell.ch = c;
        pool_[pick->slot].dirty = true;
        bound_[c] = *pick;
        taken[pick->slot][std::size_t(pick->cell)] = true;
      }
      if (j == i) {
        // Every cell was typed a moment ago: let clients catch up.
        xcb_flush(conn_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      apply_pool();
      const Locks locks = lift_locks();
      std::vector<Place> typed;
      for (; i < j && !stopped(); ++i) {
        if (auto d = direct_.find(keysym_of(text[i])); d != direct_.end()) {
          lock_group(0);
          tap(d->second.code, d->second.shifted);
          continue;
        }
        auto b = bound_.find(text[i]);
        if (b == bound_.end()) continue;
        lock_group(b->second.cell / 2);
        tap(pool_[b->second.slot].code, b->second.cell % 2 == 1);
        typed.push_back(b->second);
      }
      restore_locks(locks);
      // The settle time counts from when the server has made these key events, not from when
      // they were queued here: a busy server can take longer than the settle time to get to them.
      std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
      const auto done = Clock::now();
      for (const auto& p : typed) pool_[p.slot].cells[std::size_t(p.cell)].used = done;
    }
  }

  // A key pressed and released, with Shift held around it for a second level.
  void tap(xcb_keycode_t code, bool shifted) {
    if (shifted) xcb_test_fake_input(conn_, XCB_KEY_PRESS, shift_, XCB_CURRENT_TIME, root_, 0, 0, 0);
    press(code);
    if (shifted) xcb_test_fake_input(conn_, XCB_KEY_RELEASE, shift_, XCB_CURRENT_TIME, root_, 0, 0, 0);
  }

  // Locks the group the next key is read in; XKB applies it before the keys queued after it.
  void lock_group(int group) {
    if (group == group_now_ || !xkb_) return;
    xcb_xkb_latch_lock_state(conn_, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, std::uint8_t(group), 0, 0, 0);
    group_now_ = group;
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
    group_now_ = 0;
    return l;
  }

  void restore_locks(const Locks& l) {
    if (l.mods || l.group || group_now_ != 0)
      xcb_xkb_latch_lock_state(conn_, XCB_XKB_ID_USE_CORE_KBD, l.mods, l.mods, 1, l.group, 0, 0, 0);
    group_now_ = 0;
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
  xcb_keycode_t min_code_ = 8, max_code_ = 255;
  std::vector<Slot> pool_;  // the spare codes, in order
  std::map<char32_t, Place> bound_;
  int group_now_ = 0;  // the group locked while text is typed
  std::map<xcb_keysym_t, Direct> direct_;  // symbols the keymap has on a key's first or second level
  xcb_keycode_t shift_ = 0;               // a key of the Shift modifier, 0 when the map has none
  std::int32_t wheel_x_ = 0, wheel_y_ = 0;
  bool warned_ = false;
  bool xkb_ = false;  // the server has XKB and this connection uses it
  std::uint16_t xtest_keyboard_ = 0;  // XTEST's keyboard device, whose repeat is off while we run
  bool repeat_was_on_ = false;        // and was on before
  std::uint8_t xkb_event_ = 0, randr_event_ = 0;  // the extensions' first event numbers
  xcb_atom_t bound_atom_ = 0, repeat_atom_ = 0;
  std::vector<std::uint8_t> listed_;  // the codes the property lists
  const std::atomic<bool>* cancelled_ = nullptr;  // the current list's session has ended
  Clock::time_point last_attempt_{};
  Clock::time_point last_activity_{};
};

}  // namespace

std::unique_ptr<Injector> make_xtest_injector() { return std::make_unique<XTestInjector>(); }

}  // namespace tessary::app::input
