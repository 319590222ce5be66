#pragma once
// A small X client for the input tests: one window over the whole screen with the input
// focus, logging key, button, motion and mapping events. It resolves each key press with its
// own copy of the keymap, refreshed on every mapping event, the way ordinary clients do. It can
// lag: handle each event a fixed time after it arrived, as a busy application does.

#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
  };

  static std::expected<std::unique_ptr<XLogger>, std::string> start(const std::string& display,
                                                                    std::chrono::milliseconds lag = {}) {
    std::unique_ptr<XLogger> l(new XLogger);
    l->lag_ = lag;
    int screen_no = 0;
    l->c_ = xcb_connect(display.c_str(), &screen_no);
    if (xcb_connection_has_error(l->c_)) return std::unexpected("can't connect to " + display);
    const xcb_setup_t* setup = xcb_get_setup(l->c_);
    xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    l->lo_ = setup->min_keycode;
    l->hi_ = setup->max_keycode;
    l->w_ = xcb_generate_id(l->c_);
    std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                     XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(l->c_, XCB_COPY_FROM_PARENT, l->w_, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(l->c_, l->w_);
    xcb_set_input_focus(l->c_, XCB_INPUT_FOCUS_POINTER_ROOT, l->w_, XCB_CURRENT_TIME);
    l->load_keymap();
    free(xcb_get_input_focus_reply(l->c_, xcb_get_input_focus(l->c_), nullptr));
    l->reader_ = std::thread([p = l.get()] { p->read(); });
    return l;
  }

  ~XLogger() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    xcb_disconnect(c_);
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
      std::uint32_t k = e.keysym;
      if (k == 0xFF0D) out.push_back(U'\n');
      else if (k >= 0x20 && k < 0x100) out.push_back(char32_t(k));
      else if ((k & 0xFF000000u) == 0x01000000u) out.push_back(char32_t(k & 0xFFFFFF));
    }
    return out;
  }

 private:
  XLogger() = default;

  void load_keymap() {
    auto* r = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, lo_, std::uint8_t(hi_ - lo_ + 1)), nullptr);
    if (!r) return;
    per_ = r->keysyms_per_keycode;
    const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(r);
    keymap_.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(r));
    free(r);
  }

  using Clock = std::chrono::steady_clock;

  void read() {
    // Events wait here until they are `lag_` old; the connection is read meanwhile, so the lag
    // stays the same however many events come.
    std::deque<std::pair<Clock::time_point, xcb_generic_event_t*>> waiting;
    while (!stop_) {
      while (auto* ev = xcb_poll_for_event(c_)) waiting.emplace_back(Clock::now(), ev);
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

  void handle(xcb_generic_event_t* ev) {
    {
      Event e{};
      bool keep = true;
      switch (ev->response_type & 0x7F) {
        case XCB_KEY_PRESS: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
          e = {Event::KeyPress, k->detail, 0, 0, 0};
          std::size_t at = std::size_t(k->detail - lo_) * per_;
          // Shift picks the second symbol where the key has one.
          if (k->detail >= lo_ && at < keymap_.size()) e.keysym = keymap_[at];
          if ((k->state & XCB_MOD_MASK_SHIFT) && per_ > 1 && k->detail >= lo_ && at + 1 < keymap_.size() &&
              keymap_[at + 1] != 0)
            e.keysym = keymap_[at + 1];
          break;
        }
        case XCB_KEY_RELEASE: e = {Event::KeyRelease, reinterpret_cast<xcb_key_release_event_t*>(ev)->detail, 0, 0, 0}; break;
        case XCB_BUTTON_PRESS: e = {Event::ButtonPress, reinterpret_cast<xcb_button_press_event_t*>(ev)->detail, 0, 0, 0}; break;
        case XCB_BUTTON_RELEASE:
          e = {Event::ButtonRelease, reinterpret_cast<xcb_button_release_event_t*>(ev)->detail, 0, 0, 0};
          break;
        case XCB_MOTION_NOTIFY: {
          auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
          e = {Event::Motion, 0, m->root_x, m->root_y, 0};
          break;
        }
        case XCB_MAPPING_NOTIFY:
          load_keymap();
          e = {Event::Mapping, 0, 0, 0, 0};
          break;
        default: keep = false;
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
  xcb_keycode_t lo_ = 8, hi_ = 255;
  std::uint8_t per_ = 0;
  std::vector<xcb_keysym_t> keymap_;
  std::chrono::milliseconds lag_{};
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Event> events_;
  std::thread reader_;
};

}  // namespace tessary::app::testutil
