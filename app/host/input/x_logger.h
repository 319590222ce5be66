#pragma once
// A small X client for the input tests: one window over the whole screen with the input
// focus, logging key, button, motion and mapping events. It resolves each key press the way
// toolkits do: with its own copy of the XKB keymap, refreshed on every mapping event, and the
// modifiers and group of the event's state (so Caps Lock and a second layout count, as they do for
// any application). It can lag: handle each event a fixed time after it arrived, as a busy
// application does.

#include <poll.h>
#include <xcb/xcb.h>
#include "app/host/input/xcb_xkb.h"
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessary::app::testutil {

class XLogger {
 public:
  struct Event {
    enum Kind { KeyPress, KeyRelease, ButtonPress, ButtonRelease, Motion, Mapping } kind;
    std::uint32_t detail = 0;  // key code or button
    std::int16_t x = 0, y = 0;
    std::uint32_t keysym = 0;  // for a key press, resolved on arrival
    std::uint16_t state = 0;   // a key event's modifiers and group
    std::uint32_t time = 0;    // a key or button event's server time (milliseconds, monotonic clock)
  };

  static std::expected<std::unique_ptr<XLogger>, std::string> start(const std::string& display,
                                                                    std::chrono::milliseconds lag = {}) {
    std::unique_ptr<XLogger> l(new XLogger);
    l->lag_ = lag;
    int screen_no = 0;
    l->c_ = xcb_connect(display.c_str(), &screen_no);
    if (xcb_connection_has_error(l->c_)) return std::unexpected("can't connect to " + display);
    if (!xkb_x11_setup_xkb_extension(l->c_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &l->xkb_event_, nullptr))
      return std::unexpected(display + " has no XKB");
    l->device_ = xkb_x11_get_core_keyboard_device_id(l->c_);
    // A client of XKB hears of keymap changes through its events, no longer through the core
    // protocol's mapping notification.
    const std::uint16_t changes = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    xcb_xkb_select_events(l->c_, XCB_XKB_ID_USE_CORE_KBD, changes, 0, changes, 0xFF, 0xFF, nullptr);
    l->ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xcb_setup_t* setup = xcb_get_setup(l->c_);
    xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    l->w_ = xcb_generate_id(l->c_);
    std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                     XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(l->c_, XCB_COPY_FROM_PARENT, l->w_, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(l->c_, l->w_);
    xcb_set_input_focus(l->c_, XCB_INPUT_FOCUS_POINTER_ROOT, l->w_, XCB_CURRENT_TIME);
    l->load_keymap();
    if (!l->keymap_) return std::unexpected("can't read the keymap of " + display);
    free(xcb_get_input_focus_reply(l->c_, xcb_get_input_focus(l->c_), nullptr));
    l->reader_ = std::thread([p = l.get()] { p->read(); });
    return l;
  }

  ~XLogger() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    xcb_disconnect(c_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (ctx_) xkb_context_unref(ctx_);
  }

  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }
  // The characters of the key presses, as the client read them.
  std::u32string typed() {
    std::u32string out;
    for (const auto& e : events()) {
      if (e.kind != Event::KeyPress) continue;
      if (e.keysym == XKB_KEY_Return) {
        out.push_back(U'\n');
      } else if (char32_t c = xkb_keysym_to_utf32(e.keysym); c >= 0x20 && c != 0x7F) {
        out.push_back(c);
      }
    }
    return out;
  }

 private:
  XLogger() = default;

  void load_keymap() {
    if (xkb_keymap* k = xkb_x11_keymap_new_from_device(ctx_, c_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
      if (keymap_) xkb_keymap_unref(keymap_);
      keymap_ = k;
    }
  }

  // The symbol a key press gives with the event's modifiers and group, Caps Lock's capitals
  // included.
  std::uint32_t resolve(xcb_keycode_t code, std::uint16_t state) const {
    xkb_state* st = xkb_state_new(keymap_);
    if (!st) return 0;
    xkb_state_update_mask(st, state & 0xFF, 0, 0, 0, 0, (state >> 13) & 3);
    std::uint32_t sym = xkb_state_key_get_one_sym(st, code);
    xkb_state_unref(st);
    return sym;
  }

  using Clock = std::chrono::steady_clock;

  void read() {
    // Events wait here until they are `lag_` old, counted from when the server made them where
    // they say so; the connection is read meanwhile, so the lag stays the same however many
    // events come.
    std::deque<std::pair<Clock::time_point, xcb_generic_event_t*>> waiting;
    while (!stop_) {
      while (auto* ev = xcb_poll_for_event(c_)) waiting.emplace_back(made(ev), ev);
      if (xcb_connection_has_error(c_)) break;
      if (waiting.empty() || Clock::now() - waiting.front().first < lag_) {
        auto wait = std::chrono::milliseconds(10);
        if (!waiting.empty())
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(waiting.front().first + lag_ - Clock::now()));
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        continue;
      }
      handle(waiting.front().second);
      waiting.pop_front();
    }
    for (auto& w : waiting) free(w.second);
  }

  // When the server made `ev`. Key, button and motion events and XKB's carry the server's time
  // in milliseconds after their sequence number; on Linux it is the monotonic clock, the one
  // steady_clock reads, so a client that reads late (a loaded machine) doesn't lag more than
  // it means to. Other events, and a time that doesn't fit, count from now.
  Clock::time_point made(const xcb_generic_event_t* ev) const {
    const auto now = Clock::now();
    const std::uint8_t type = ev->response_type & 0x7F;
    if (type < XCB_KEY_PRESS || (type > XCB_MOTION_NOTIFY && type != xkb_event_)) return now;
    std::uint32_t server_ms;
    std::memcpy(&server_ms, reinterpret_cast<const std::uint8_t*>(ev) + 4, sizeof server_ms);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const auto behind = std::int32_t(std::uint32_t(now_ms) - server_ms);
    if (behind < 0 || behind > 5000) return now;
    return now - std::chrono::milliseconds(behind);
  }

  void handle(xcb_generic_event_t* ev) {
    {
      Event e{};
      bool keep = true;
      switch (ev->response_type & 0x7F) {
        case XCB_KEY_PRESS: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
          e = {Event::KeyPress, k->detail, 0, 0, resolve(k->detail, k->state), k->state, k->time};
          break;
        }
        case XCB_KEY_RELEASE: {
          auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
          e = {Event::KeyRelease, k->detail, 0, 0, 0, k->state, k->time};
          break;
        }
        case XCB_BUTTON_PRESS: e = {Event::ButtonPress, reinterpret_cast<xcb_button_press_event_t*>(ev)->detail, 0, 0, 0}; break;
        case XCB_BUTTON_RELEASE: {
          auto* b = reinterpret_cast<xcb_button_release_event_t*>(ev);
          e = {Event::ButtonRelease, b->detail, 0, 0, 0, b->state, b->time};
          break;
        }
        case XCB_MOTION_NOTIFY: {
          auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
          e = {Event::Motion, 0, m->root_x, m->root_y, 0};
          break;
        }
        default:
          // The XKB event's own type is in the byte after the response type.
          if ((ev->response_type & 0x7F) == xkb_event_ &&
              (ev->pad0 == XCB_XKB_MAP_NOTIFY || ev->pad0 == XCB_XKB_NEW_KEYBOARD_NOTIFY)) {
            load_keymap();
            e = {Event::Mapping, 0, 0, 0, 0};
          } else {
            keep = false;
          }
      }
      free(ev);
      if (keep) {
        std::lock_guard lock(m_);
        events_.push_back(e);
      }
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t w_ = 0;
  std::int32_t device_ = -1;
  std::uint8_t xkb_event_ = 0;  // the first event number of XKB
  xkb_context* ctx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  std::chrono::milliseconds lag_{};
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Event> events_;
  std::thread reader_;
};

}  // namespace tessary::app::testutil
