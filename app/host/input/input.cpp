#include "app/host/input/input.h"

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

}  // namespace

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
