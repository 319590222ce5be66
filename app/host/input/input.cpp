#include "app/host/input/input.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "app/host/desktop.h"
#include "base/log.h"
#include "base/rt/thread.h"

namespace tessary::app::input {
namespace {

constexpr std::string_view kInputLog = "tessary_lib::host::input";

constexpr KeyEntry S(std::string_view code, std::uint16_t scan, std::uint16_t evdev) {
  return KeyEntry{code, KeyId{false, scan, false}, evdev};
}
constexpr KeyEntry E(std::string_view code, std::uint16_t scan, std::uint16_t evdev) {
  return KeyEntry{code, KeyId{false, scan, true}, evdev};
}

// The known key codes: set-1 scan codes (with the extended flag) and the Linux input code.
constexpr KeyEntry kKeys[] = {
    S("Escape", 0x01, 1),
    S("Digit1", 0x02, 2), S("Digit2", 0x03, 3), S("Digit3", 0x04, 4), S("Digit4", 0x05, 5), S("Digit5", 0x06, 6),
    S("Digit6", 0x07, 7), S("Digit7", 0x08, 8), S("Digit8", 0x09, 9), S("Digit9", 0x0A, 10), S("Digit0", 0x0B, 11),
    S("Minus", 0x0C, 12), S("Equal", 0x0D, 13), S("Backspace", 0x0E, 14), S("Tab", 0x0F, 15),
    S("KeyQ", 0x10, 16), S("KeyW", 0x11, 17), S("KeyE", 0x12, 18), S("KeyR", 0x13, 19), S("KeyT", 0x14, 20),
    S("KeyY", 0x15, 21), S("KeyU", 0x16, 22), S("KeyI", 0x17, 23), S("KeyO", 0x18, 24), S("KeyP", 0x19, 25),
    S("BracketLeft", 0x1A, 26), S("BracketRight", 0x1B, 27), S("Enter", 0x1C, 28), S("ControlLeft", 0x1D, 29),
    S("KeyA", 0x1E, 30), S("KeyS", 0x1F, 31), S("KeyD", 0x20, 32), S("KeyF", 0x21, 33), S("KeyG", 0x22, 34),
    S("KeyH", 0x23, 35), S("KeyJ", 0x24, 36), S("KeyK", 0x25, 37), S("KeyL", 0x26, 38),
    S("Semicolon", 0x27, 39), S("Quote", 0x28, 40), S("Backquote", 0x29, 41), S("ShiftLeft", 0x2A, 42),
    S("Backslash", 0x2B, 43),
    S("KeyZ", 0x2C, 44), S("KeyX", 0x2D, 45), S("KeyC", 0x2E, 46), S("KeyV", 0x2F, 47), S("KeyB", 0x30, 48),
    S("KeyN", 0x31, 49), S("KeyM", 0x32, 50),
    S("Comma", 0x33, 51), S("Period", 0x34, 52), S("Slash", 0x35, 53), S("ShiftRight", 0x36, 54),
    S("NumpadMultiply", 0x37, 55), S("AltLeft", 0x38, 56), S("Space", 0x39, 57), S("CapsLock", 0x3A, 58),
    S("F1", 0x3B, 59), S("F2", 0x3C, 60), S("F3", 0x3D, 61), S("F4", 0x3E, 62), S("F5", 0x3F, 63),
    S("F6", 0x40, 64), S("F7", 0x41, 65), S("F8", 0x42, 66), S("F9", 0x43, 67), S("F10", 0x44, 68),
    S("ScrollLock", 0x46, 70),
    S("Numpad7", 0x47, 71), S("Numpad8", 0x48, 72), S("Numpad9", 0x49, 73), S("NumpadSubtract", 0x4A, 74),
    S("Numpad4", 0x4B, 75), S("Numpad5", 0x4C, 76), S("Numpad6", 0x4D, 77), S("NumpadAdd", 0x4E, 78),
    S("Numpad1", 0x4F, 79), S("Numpad2", 0x50, 80), S("Numpad3", 0x51, 81), S("Numpad0", 0x52, 82),
    S("NumpadDecimal", 0x53, 83),
    S("IntlBackslash", 0x56, 86), S("F11", 0x57, 87), S("F12", 0x58, 88), S("NumpadEqual", 0x59, 117),
    S("F13", 0x64, 183), S("F14", 0x65, 184), S("F15", 0x66, 185), S("F16", 0x67, 186), S("F17", 0x68, 187),
    S("F18", 0x69, 188), S("F19", 0x6A, 189), S("F20", 0x6B, 190), S("F21", 0x6C, 191), S("F22", 0x6D, 192),
    S("F23", 0x6E, 193),
    S("KanaMode", 0x70, 93), S("IntlRo", 0x73, 89), S("F24", 0x76, 194), S("Convert", 0x79, 92),
    S("NonConvert", 0x7B, 94), S("IntlYen", 0x7D, 124), S("NumpadComma", 0x7E, 121),
    S("Lang2", 0xF1, 123), S("Lang1", 0xF2, 122),

    E("MediaTrackPrevious", 0x10, 165), E("MediaTrackNext", 0x19, 163), E("NumpadEnter", 0x1C, 96),
    E("ControlRight", 0x1D, 97),
    E("AudioVolumeMute", 0x20, 113), E("LaunchApp2", 0x21, 140), E("MediaPlayPause", 0x22, 164),
    E("MediaStop", 0x24, 166),
    E("AudioVolumeDown", 0x2E, 114), E("AudioVolumeUp", 0x30, 115), E("BrowserHome", 0x32, 172),
    E("NumpadDivide", 0x35, 98), E("PrintScreen", 0x37, 99), E("AltRight", 0x38, 100),
    E("NumLock", 0x45, 69),
    E("Home", 0x47, 102), E("ArrowUp", 0x48, 103), E("PageUp", 0x49, 104), E("ArrowLeft", 0x4B, 105),
    E("ArrowRight", 0x4D, 106), E("End", 0x4F, 107), E("ArrowDown", 0x50, 108), E("PageDown", 0x51, 109),
    E("Insert", 0x52, 110), E("Delete", 0x53, 111),
    E("MetaLeft", 0x5B, 125), E("OSLeft", 0x5B, 125), E("MetaRight", 0x5C, 126), E("OSRight", 0x5C, 126),
    E("ContextMenu", 0x5D, 127), E("Power", 0x5E, 116), E("Sleep", 0x5F, 142),
    E("WakeUp", 0x63, 143),
    E("BrowserSearch", 0x65, 217), E("BrowserFavorites", 0x66, 156), E("BrowserRefresh", 0x67, 173),
    E("BrowserStop", 0x68, 128), E("BrowserForward", 0x69, 159), E("BrowserBack", 0x6A, 158),
    E("LaunchApp1", 0x6B, 144), E("LaunchMail", 0x6C, 155), E("MediaSelect", 0x6D, 171),

    KeyEntry{"Pause", KeyId{true, kVkPause, false}, 119},
};

std::uint32_t button_value(const proto::MouseButton& b) { return b.value; }

// The whole number nearest to v, halves away from zero.
std::int64_t nearest(double v) { return std::llround(v); }

float unit(float v) {
  if (std::isnan(v)) return 0.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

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
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    v = v << 6 | (b(i + k) & 0x3F);
  }
  i += n;
  return v > 0x10FFFF ? 0xFFFD : v;
}

}  // namespace

std::span<const KeyEntry> key_table() { return kKeys; }

const KeyEntry* find_key(std::string_view code) {
  if (code.size() < 2 || code.size() > 18) return nullptr;
  for (const auto& k : kKeys)
    if (k.code == code) return &k;
  return nullptr;
}

const KeyEntry* find_key(const KeyId& id) {
  for (const auto& k : kKeys)
    if (k.id == id) return &k;
  return nullptr;
}

std::string debug_string(const Record& r) {
  if (r.type == Record::Type::Keyboard) return fmt::format("key vk={:#x} scan={:#x} flags={:#x}", r.vk, r.scan, r.flags);
  return fmt::format("mouse dx={} dy={} data={} flags={:#x}", r.dx, r.dy, std::int32_t(r.mouse_data), r.flags);
}

std::vector<std::string_view> text_pieces(std::string_view text, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t start = 0, count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool lead = (std::uint8_t(text[i]) & 0xC0) != 0x80;
    if (lead) {
      if (count == max) {
        out.push_back(text.substr(start, i - start));
        start = i;
        count = 0;
      }
      ++count;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::uint64_t input_bytes(const std::vector<proto::InputEvent>& events) {
  std::uint64_t n = 0;
  for (const auto& e : events) {
    n += 32;
    if (auto* k = std::get_if<proto::InputEvent::Key>(&e.v)) n += k->code.size();
    if (auto* t = std::get_if<proto::InputEvent::Text>(&e.v)) n += t->text.size();
  }
  return n;
}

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
          auto nx = std::clamp<std::int64_t>(nearest((px - vs.x) * 65535.0 / (std::max(vs.width, 2) - 1)), 0, 65535);
          auto ny = std::clamp<std::int64_t>(nearest((py - vs.y) * 65535.0 / (std::max(vs.height, 2) - 1)), 0, 65535);
          st.pending.push_back(mouse_record(mouse_flags::kMove | mouse_flags::kVirtualDesk | mouse_flags::kAbsolute, 0,
                                            std::int32_t(nx), std::int32_t(ny)));
        } else if constexpr (std::is_same_v<T, E::MouseDelta>) {
          st.pending.push_back(mouse_record(mouse_flags::kMove, 0, e.dx, e.dy));
        } else if constexpr (std::is_same_v<T, E::MouseButton>) {
          std::uint32_t b = button_value(e.button);
          auto r = button_record(b, e.down);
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
              units[0] = std::uint16_t(0xD800 + ((c - 0x10000) >> 10));
              units[1] = std::uint16_t(0xDC00 + (c & 0x3FF));
              n = 2;
            } else {
              units[0] = std::uint16_t(c);
            }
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
            TLOG_WARN(kInputLog, "can't send Ctrl+Alt+Del: {}", "not available on this platform");
        }
      },
      event.v);
  send_pending(st);
}

// ---------------------------------------------------------------------------------------
// The process-wide SendInput channel and `tessary-input`.

namespace {

std::mutex g_factory_m;
InjectorFactory g_factory;

// One list on its way to `tessary-input`; its sender waits until `done`.
struct Pending {
  std::vector<Record> records;
  Cancelled cancelled;
  bool done = false;
};

// Unbounded, like the channel it stands for, though each session's thread has one list in it at
// most (it waits for its list). The receiver can wait with a limit, so that the injector hears
// about quiet time.
class ListQueue {
 public:
  // Queues the list and waits until it has been injected or dropped.
  void push_and_wait(std::vector<Record> r, Cancelled cancelled) {
    auto p = std::make_shared<Pending>(Pending{std::move(r), std::move(cancelled)});
    std::unique_lock lock(m_);
    q_.push_back(p);
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return p->done; });
  }
  // The next list to inject; lists of ended sessions are dropped on the way.
  std::shared_ptr<Pending> pop_for(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      while (!q_.empty()) {
        auto p = std::move(q_.front());
        q_.pop_front();
        if (p->cancelled && p->cancelled->load()) {
          p->done = true;
          done_cv_.notify_all();
          continue;
        }
        current_ = p;
        return p;
      }
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && q_.empty()) return nullptr;
    }
  }
  void finish(const std::shared_ptr<Pending>& p) {
    std::lock_guard lock(m_);
    p->done = true;
    current_.reset();
    done_cv_.notify_all();
  }
  // Drops the queued lists of `cancelled` and waits for the one being injected, if it is one.
  void drop(const Cancelled& cancelled) {
    std::unique_lock lock(m_);
    std::erase_if(q_, [&](const std::shared_ptr<Pending>& p) {
      if (p->cancelled != cancelled) return false;
      p->done = true;
      return true;
    });
    done_cv_.notify_all();
    // The injector stops before the list's next key; the bound only matters for a display
    // server that stopped answering, which mustn't hold the session's end for ever.
    done_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return !current_ || current_->cancelled != cancelled; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::shared_ptr<Pending>> q_;
  std::shared_ptr<Pending> current_;
};

struct SendInputThread {
  ListQueue queue;
  std::mutex screen_m;
  VirtualScreen screen;
  // The process's normal end asks the thread to give the display back and waits for it.
  std::mutex stop_m;
  std::condition_variable stop_cv;
  bool stop_asked = false, stopped = false;
};

// Set once `tessary-input` runs; read by sessions that end, which may never have sent a list.
std::atomic<SendInputThread*> g_thread{nullptr};

// At a normal exit: spare key codes bound to characters go back to the keymap. Bounded, so that
// a thread stuck on a dead display doesn't hold the exit.
void shut_down_injection() {
  SendInputThread* s = g_thread.load();
  if (!s) return;
  std::unique_lock lock(s->stop_m);
  s->stop_asked = true;
  s->stop_cv.wait_for(lock, std::chrono::seconds(2), [&] { return s->stopped; });
}

SendInputThread& send_input_thread() {
  static SendInputThread* t = [] {
    auto* s = new SendInputThread;  // lives for the rest of the process, like its thread
    std::shared_ptr<Injector> injector;
    {
      std::lock_guard lock(g_factory_m);
      injector = g_factory ? g_factory() : make_xtest_injector();
    }
    s->screen = injector->virtual_screen();
    auto publish_screen = [s, injector] {
      VirtualScreen now = injector->virtual_screen();
      std::lock_guard lock(s->screen_m);
      s->screen = now;
    };
    auto thread = rt::spawn_thread("tessary-input", [s, injector, publish_screen] {
      for (;;) {
        {
          std::lock_guard lock(s->stop_m);
          if (s->stop_asked) {
            injector->shutdown();
            s->stopped = true;
            s->stop_cv.notify_all();
            return;
          }
        }
        auto list = s->queue.pop_for(std::chrono::milliseconds(200));
        if (!list) {
          injector->idle();
          publish_screen();
          continue;
        }
        (void)host::switch_to_input_desktop();
        injector->inject(list->records, list->cancelled.get());
        s->queue.finish(list);
        publish_screen();
      }
    });
    thread.detach();
    g_thread.store(s);
    std::atexit(shut_down_injection);
    return s;
  }();
  return *t;
}

}  // namespace

void set_injector_factory(InjectorFactory f) {
  std::lock_guard lock(g_factory_m);
  g_factory = std::move(f);
}

void send_records(std::vector<Record> records, Cancelled cancelled) {
  if (records.empty()) return;
  send_input_thread().queue.push_and_wait(std::move(records), std::move(cancelled));
}

void drop_records(const Cancelled& cancelled) {
  SendInputThread* t = g_thread.load();
  if (!cancelled || !t) return;
  t->queue.drop(cancelled);
}

VirtualScreen current_virtual_screen() {
  auto& t = send_input_thread();
  std::lock_guard lock(t.screen_m);
  return t.screen;
}

// ---------------------------------------------------------------------------------------
// The session's input thread and its forwarder.

void input_loop(rt::Channel<InputMessage>& channel, InputShared& shared, InjectorState& st) {
  for (;;) {
    auto msg = channel.recv_blocking();
    if (!msg || shared.stop->load()) break;
    if (std::holds_alternative<ReleaseMarker>(*msg)) {
      release_held_keys(st);
      send_pending(st);
      continue;
    }
    auto& batch = std::get<InputBatch>(*msg);
    for (const auto& e : batch.events) {
      if (shared.stop->load()) break;
      auto* text = std::get_if<proto::InputEvent::Text>(&e.v);
      if (text && text->text.size() > kTextPiece) {
        auto pieces = text_pieces(text->text);
        if (pieces.size() > 1) {
          for (auto piece : pieces) {
            if (shared.stop->load()) break;
            inject_input(st, proto::InputEvent{proto::InputEvent::Text{std::string(piece)}}, batch.display);
          }
          continue;
        }
      }
      inject_input(st, e, batch.display);
    }
    // Every list of the batch has been injected (sending waits for that) or dropped.
    shared.backlog.fetch_sub(batch.size);
  }
  // What the session holds is released even though its other input is dropped.
  st.cancelled = nullptr;
  release_held_keys(st);
  send_pending(st);
}

SessionInput::SessionInput(std::uint64_t session_id, std::unique_ptr<InjectorState> state)
    : session_id_(session_id),
      channel_(std::make_shared<rt::Channel<InputMessage>>(rt::kUnbounded)),
      shared_(std::make_shared<InputShared>()) {
  if (!state) state = std::make_unique<InjectorState>();
  state->cancelled = shared_->stop;
  try {
    auto t = rt::spawn_thread("tessary-inject", [ch = channel_, sh = shared_, st = std::shared_ptr<InjectorState>(std::move(state))] {
      input_loop(*ch, *sh, *st);
      ch->close();  // later sends see that the thread is gone
    });
    t.detach();
    have_sender_ = true;
  } catch (const std::exception& e) {
    TLOG_WARN(kInputLog, "can't start the input thread, this controller's input will be ignored: {}", e.what(),
              log::field("session_id", session_id_));
  }
}

SessionInput::~SessionInput() { end(); }

void SessionInput::send(InputMessage m) {
  if (!have_sender_) return;
  if (channel_->try_send(std::move(m)) == rt::SendResult::Closed) {
    TLOG_WARN(kInputLog, "the input thread is gone, this controller's input will be ignored",
              log::field("session_id", session_id_));
    have_sender_ = false;
  }
}

void SessionInput::forward(std::vector<proto::InputEvent> events, const std::optional<proto::DisplayInfo>& display) {
  if (!have_sender_) return;
  std::uint64_t size = input_bytes(events);
  std::uint64_t backlog = shared_->backlog.load();
  if (dropping_ && backlog != 0) return;
  std::uint64_t next = backlog + size < backlog ? UINT64_MAX : backlog + size;
  if (next > kMaxBacklog) {
    if (!dropping_) {
      TLOG_WARN(kInputLog, "input arrives faster than it can be injected, dropping it until the backlog is gone",
                log::field("queued", backlog), log::field("session_id", session_id_));
      dropping_ = true;
      send(ReleaseMarker{});
    }
    return;
  }
  dropping_ = false;
  shared_->backlog.fetch_add(size);
  proto::DisplayInfo d = display.value_or(proto::DisplayInfo{0, "", 0, 0, 1, 1, true});
  send(InputBatch{std::move(events), std::move(d), size});
}

void SessionInput::release_all() { send(ReleaseMarker{}); }

void SessionInput::end() {
  const bool first = !shared_->stop->exchange(true);
  if (have_sender_) channel_->close();
  have_sender_ = false;
  // The session's lists waiting for `tessary-input` go, and the one it is typing stops before
  // its next key: nothing of this session is injected once its input has ended.
  if (first) drop_records(shared_->stop);
}

}  // namespace tessary::app::input
