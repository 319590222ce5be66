#pragma once
// Text comes out as it was sent whatever the keyboard's locks: Caps Lock would give the letters
// of the keymap's keys, and every bound character, in capitals, and a locked second layout other
// symbols, so the locks are lifted while the text's keys are typed and set again straight after.

#include <xcb/xcb.h>

#include <cstdint>

namespace tessary::app::input {

class KeyboardLocks {
 public:
  // The keyboard's locked modifiers and group, as they were before they were lifted.
  struct Saved {
    std::uint8_t mods = 0;
    std::uint8_t group = 0;
  };

  // A new connection, and whether it uses XKB (without it nothing is lifted).
  void attach(xcb_connection_t* conn, bool xkb);
  // Lifts every locked modifier and a locked group, so that the keys typed next give their
  // first or (with Shift) second symbol of the first group, which is what the text was mapped to.
  Saved lift();
  void restore(const Saved& l);
  // Locks the group the next key is read in; XKB applies it before the keys queued after it.
  void lock_group(int group);

 private:
  xcb_connection_t* conn_ = nullptr;
  bool xkb_ = false;
  int group_now_ = 0;  // the group locked while text is typed
};

}  // namespace tessary::app::input
