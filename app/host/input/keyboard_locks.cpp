/*
 * Sends the XKB requests around typed text: lift before it, lock_group between its keys, restore
 * after, with group_now_ holding the group last locked so that keys of one group need no new
 * request.
 */
#include "app/host/input/keyboard_locks.h"

#include <cstdlib>

#include "app/host/input/xcb_xkb.h"

namespace tessary::app::input {

void KeyboardLocks::attach(xcb_connection_t* conn, bool xkb) {
  conn_ = conn;
  xkb_ = xkb;
}

void KeyboardLocks::lock_group(int group) {
  if (group == group_now_ || !xkb_) return;
  xcb_xkb_latch_lock_state(conn_, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, std::uint8_t(group), 0, 0, 0);
  group_now_ = group;
}

KeyboardLocks::Saved KeyboardLocks::lift() {
  Saved l;
  if (!xkb_) return l;
  auto* st = xcb_xkb_get_state_reply(conn_, xcb_xkb_get_state(conn_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
  if (!st) return l;
  l = {st->lockedMods, st->lockedGroup};
  free(st);
  if (l.mods || l.group) xcb_xkb_latch_lock_state(conn_, XCB_XKB_ID_USE_CORE_KBD, l.mods, 0, 1, 0, 0, 0, 0);
  group_now_ = 0;
  return l;
}

void KeyboardLocks::restore(const Saved& l) {
  // A group locked for the last key is set back too, even when nothing was lifted.
  if (l.mods || l.group || group_now_ != 0)
    xcb_xkb_latch_lock_state(conn_, XCB_XKB_ID_USE_CORE_KBD, l.mods, l.mods, 1, l.group, 0, 0, 0);
  group_now_ = 0;
}

}  // namespace tessary::app::input
