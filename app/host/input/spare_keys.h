#pragma once
// The keymap as text is typed with it. Characters the keymap has on a key's first level, or on
// its second one with Shift held, are typed by that key; other characters go through spare key
// codes bound to their key symbols: a pool bound a batch at a time, so the keymap doesn't change
// per character (each change reaches every X client), and a code that was typed isn't bound again
// until clients have had time to resolve it. Each spare code carries four characters, on both
// levels of two groups (Shift and the locked group pick one), so that a text of many distinct
// characters needs few bindings.
//
// The keymap is the local user's: it is read again whenever it changes (a new layout), only the
// spare codes that get a character are written, and they are given back after a quiet second and
// when the process ends. The codes bound at a moment are listed in a property of the root window,
// so that the next process of ours takes back what one that was killed left bound.

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::app::input {

// The key symbol that types `c`, 0 for none.
std::uint32_t keysym_of(char32_t c);
// The character a keysym of `keysym_of` stands for, 0 for any other.
char32_t char_of(std::uint32_t sym);

class SpareKeys {
 public:
  using Clock = std::chrono::steady_clock;
  // The root window's property that lists the codes bound to characters (8-bit integers).
  static constexpr std::string_view kBoundProperty = "_TESSARY_INPUT_BOUND_KEYS";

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
    bool bound() const;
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

  // A new connection: its root window, whether it uses XKB (the second group needs it), its range
  // of key codes and the atom of `kBoundProperty`. Reads nothing yet.
  void attach(xcb_connection_t* conn, xcb_window_t root, bool xkb, xcb_keycode_t min_code, xcb_keycode_t max_code,
              xcb_atom_t bound_atom);
  // The connection is gone: nothing is bound any more as far as this side knows.
  void detach();

  // The codes an earlier process of ours left bound, as its property lists them.
  std::set<xcb_keycode_t> left_bound();
  // Reads the keymap. Spare codes are those without any symbol, those still bound by this
  // injector, and (`taken_back`) those a killed process of ours left bound.
  void load_keymap(const std::set<xcb_keycode_t>& taken_back);
  // Writes the rows of the spare codes whose binding changed, one request per run of adjacent
  // codes: no other code of the keymap is written.
  void apply_pool();
  void unbind_all();
  // Whether bound codes can be given back now: some are bound, and every bound one has settled.
  bool may_give_back(Clock::time_point now) const;

  // Binds as many of the characters from `from` on as free or settled cells allow (the pool
  // isn't written yet) and returns where the bound run ends: `from` when every cell was typed a
  // moment ago. Without any spare code, characters the keymap lacks are skipped.
  std::size_t bind(const std::u32string& text, std::size_t from, Clock::time_point now);
  // The key of the keymap that types `c`, or null.
  const Direct* direct_key(char32_t c) const;
  // Where `c` is bound, or null.
  const Place* bound_place(char32_t c) const;
  xcb_keycode_t code_of(const Place& p) const { return pool_[p.slot].code; }
  // The server has made the key events of these cells at `done`.
  void mark_typed(const std::vector<Place>& typed, Clock::time_point done);
  // A key of the Shift modifier, 0 when the map has none.
  xcb_keycode_t shift() const { return shift_; }

 private:
  void write_bound_property();
  bool usable(int cell) const;
  std::array<xcb_keysym_t, kCells> row_of(const Slot& s) const;
  bool written_for(const xcb_keysym_t* row, const Slot& s) const;
  // Whether `c` can be typed by a key of the keymap.
  bool direct(char32_t c) const { return keysym_of(c) && direct_.contains(keysym_of(c)); }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  bool xkb_ = false;
  std::uint8_t per_code_ = 0;
  xcb_keycode_t min_code_ = 8, max_code_ = 255;
  std::vector<Slot> pool_;  // the spare codes, in order
  std::map<char32_t, Place> bound_;
  std::map<xcb_keysym_t, Direct> direct_;  // symbols the keymap has on a key's first or second level
  xcb_keycode_t shift_ = 0;
  xcb_atom_t bound_atom_ = 0;
  std::vector<std::uint8_t> listed_;  // the codes the property lists
};

}  // namespace tessary::app::input
