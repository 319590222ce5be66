/*
 * Runs one controller's desktop session, turning its requests into calls on the desktop port and
 * host changes into messages on the send queue. start() comes first: it lists the displays, sends
 * the hello, starts the pipeline and records the watch versions that later changes are measured
 * against. After that, poll_event() yields a due event, which the caller passes back to handle()
 * to be acted on; join_events() registers a waker for when nothing is due. The display list,
 * current index and settings are shared by these paths, so they are updated before a pipeline
 * restart reads them. Port calls that may block run through rt::blocking while the session waits.
 */
#include "link/host/desktop.h"

#include <cassert>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/rt/runtime.h"

namespace tessary::link::host {

namespace {

constexpr const char* kDesktopLog = "tessary_link::host::desktop";
using Clock = std::chrono::steady_clock;
using R = ControllerRequest;

// Builds text for the log line in check_displays(), such as "A 1280x720, B 1920x1080"; an empty
// list gives an empty string.
std::string display_names(const std::vector<proto::DisplayInfo>& list) {
  std::string out;
  for (const auto& d : list) {
    if (!out.empty()) out += ", ";
    out += d.name + " " + std::to_string(d.width) + "x" + std::to_string(d.height);
  }
  return out;
}

class NoFileTransfers : public FileHandler {
 public:
  explicit NoFileTransfers(SendQueueProducer p) : producer_(std::move(p)) {}
  asio::awaitable<void> handle(FileRequest request) override {
    std::optional<std::uint32_t> id;
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          // Of the request kinds, these two supply an id to answer under; for others the id stays
          // empty and the request is dropped without a reply.
          if constexpr (std::is_same_v<T, proto::FileOpenMsg> || std::is_same_v<T, proto::ControllerMsg::Download>) {
            id = r.id;
          }
        },
        request);
    // The push result is ignored because handle() returns nothing and must not fail the session,
    // even when the queue refuses the answer.
    if (id) {
      (void)send_host_msg(producer_.queue(), proto::HostMsg::FileResult{*id, proto::FileState::Failed, std::nullopt,
                                                                       "file transfers aren't available on this host"});
    }
    co_return;
  }

 private:
  SendQueueProducer producer_;
};

class FileServiceHandler : public FileHandler {
 public:
  FileServiceHandler(SendQueueProducer p, FileSessionSetup setup) : svc_(std::move(p), std::move(setup)) {}
  asio::awaitable<void> handle(FileRequest request) override { return svc_.handle(std::move(request)); }

 private:
  FileService svc_;
};

}  // namespace

FileHandlerFactory file_service(std::function<FileSessionSetup()> setup) {
  // setup() runs when the factory is called, not when it is built, so the session gets the setup
  // as it stands at its first file request.
  return [setup = std::move(setup)](SendQueueProducer p) -> std::unique_ptr<FileHandler> {
    return std::make_unique<FileServiceHandler>(std::move(p), setup());
  };
}

proto::QualitySettings default_session_settings() {
  proto::QualitySettings q;
  q.priority = proto::VideoPriority::Latency;
  q.codec = proto::Codec::H264;
  q.bitrate_kbps = 4000;
  q.max_short = 1080;
  q.adaptive = true;
  q.fps = 30;
  return q;
}

Status send_host_msg(SendQueue& q, const proto::HostMsg& m) {
  auto r = link::queue_host_msg(q, m);
  if (!r) return std::unexpected(to_error(r.error()));
  return {};
}

std::unique_ptr<FileHandler> no_file_transfers(SendQueueProducer producer) {
  return std::make_unique<NoFileTransfers>(std::move(producer));
}

// Moves the deadline past the present in whole periods, keeping the original rhythm. With a period
// of 500 ms, a deadline of 1000 and a present of 2300, it steps through 1500 and 2000 to 2500. The
// period must be above zero, or the loop would not end.
void DesktopSession::Ticker::fired() {
  auto now = Clock::now();
  next += period;
  while (next <= now) next += period;  // missed ticks are skipped, not caught up
}

DesktopSession::DesktopSession(std::uint64_t session_id, std::unique_ptr<DesktopPort> port, SendQueueProducer producer,
                               FileHandlerFactory files, HostTimings timings)
    : session_id_(session_id),
      port_(std::move(port)),
      producer_(std::move(producer)),
      files_factory_(std::move(files)),
      timings_(timings),
      settings_(default_session_settings()),
      clipboard_{timings.clipboard_poll, Clock::now()},
      display_check_{timings.display_check, Clock::now()},
      mic_retry_{timings.mic_retry, Clock::now()} {
  // The deadline is read through the lambda, so fired() reschedules the event just by moving next.
  // The tickers start at the present time, which makes their first tick due at once.
  ev_clipboard_ = events_.add_deadline([this] { return clipboard_.next; });
  // Both lambdas dereference sound_status(), which is null while sound is off; choose_events()
  // must keep this source inactive then. The microphone state source below has the same
  // requirement.
  ev_sound_ = events_.add_ready<rt::Watch<std::optional<std::string>>::Snapshot>(
      [this] { return port_->sound_status()->poll_changed(sound_seen_); },
      [this](const rt::detail::WakeRef& w) { port_->sound_status()->join_changed(sound_seen_, w); });
  ev_displays_ = events_.add_deadline([this] { return display_check_.next; });
  ev_mic_state_ = events_.add_ready<rt::Watch<proto::HostMsg::Mic>::Snapshot>(
      [this] { return port_->mic_state()->poll_changed(mic_state_seen_); },
      [this](const rt::detail::WakeRef& w) { port_->mic_state()->join_changed(mic_state_seen_, w); });
  ev_owner_ = events_.add_changes(port_->mic_owner(), owner_seen_);
  ev_retry_ = events_.add_deadline([this] { return mic_retry_.next; });
}

DesktopSession::~DesktopSession() = default;

Status DesktopSession::send_mic_state(const proto::HostMsg::Mic& state) {
  // Compares the whole message, so two Failed states with different texts count as different and
  // are both sent.
  if (last_mic_sent_ && *last_mic_sent_ == state) return {};
  auto r = push(state);
  // Remembered only once the queue has accepted it, so a refused state isn't mistaken for one the
  // controller already has.
  if (r) last_mic_sent_ = state;
  return r;
}

// Indexes displays_ without a check: callers must have made sure that the list isn't empty and
// that current_ lies within it.
asio::awaitable<void> DesktopSession::restart_pipeline() {
  // The session waits for the restart, so the blocking job may read its fields.
  (void)co_await rt::blocking([this] { port_->start_pipeline(displays_[current_], current_, settings_); });
}

asio::awaitable<Status> DesktopSession::start(proto::QualitySettings settings, bool sound) {
  TLOG_CONNECT_STEP("host_desktop_start");
  auto scan = co_await rt::blocking([this] { return port_->enumerate_displays(); });
  // A failed listing is no displays; the controller learns that from the notice below.
  if (!scan) scan = DisplayScan{};
  displays_ = std::move(scan->displays);
  current_ = 0;
  TLOG_CONNECT_STEP("host_displays_listed");
  TLOG_INFO(kDesktopLog, "desktop session starting", log::field("session_id", session_id_),
            log::field("displays", displays_.size()));
  // The hello is pushed before the notices and the microphone state, so it precedes them in the
  // queue. It is sent even with no displays.
  if (auto r = push(proto::HostMsg::Hello{port_->host_hello(displays_, current_)}); !r) co_return r;
  if (displays_.empty()) {
    if (auto r = push(proto::HostMsg::Notice{proto::Notice{proto::Notice::NoDisplays{}}}); !r) co_return r;
  }
  if (scan->notice) {
    if (auto r = push(proto::HostMsg::Notice{*scan->notice}); !r) co_return r;
  }
  // Must be set before restart_pipeline(), which hands settings_ to the port.
  settings_ = settings;
  if (!displays_.empty()) co_await restart_pipeline();
  TLOG_CONNECT_STEP("host_pipeline_asked");
  if (sound) {
    if (auto r = port_->start_system_audio(); !r) co_return r;
    // Takes the version that the start itself reported. Reading the watch's version here instead
    // could skip a failure that arrived right after the start, and the controller would not hear
    // of it.
    sound_seen_ = port_->sound_reported();
  }
  // Recorded before the look-up, so an owner change while the look-up runs still counts as new and
  // leads to another check.
  owner_seen_ = port_->mic_owner().version();
  if (port_->mic_supported()) {
    if (auto r = send_mic_state(co_await look_up_mic()); !r) co_return r;
  }
  started_ = true;
  co_return Status{};
}

asio::awaitable<Status> DesktopSession::recheck_mic() {
  // A wanted microphone is started, and an error from that is returned to the caller; otherwise
  // the device is just looked up. Either way send_mic_state() suppresses an unchanged result.
  if (mic_wanted_) {
    auto state = port_->start_mic();
    if (!state) co_return std::unexpected(state.error());
    if (auto* w = port_->mic_state()) mic_state_seen_ = w->version();
    co_return send_mic_state(*state);
  }
  co_return send_mic_state(co_await look_up_mic());
}

asio::awaitable<proto::HostMsg::Mic> DesktopSession::look_up_mic() {
  auto state = co_await rt::blocking([this] { return port_->find_virtual_mic(); });
  // A look-up job that itself failed is a failed look-up, not nothing to tell.
  if (!state) co_return proto::HostMsg::Mic{proto::MicState::Failed, std::nullopt};
  co_return std::move(*state);
}

asio::awaitable<Status> DesktopSession::handle(ControllerRequest request) {
  if (auto* in = std::get_if<R::Input>(&request.v)) {
    std::optional<proto::DisplayInfo> shown;
    // Stays empty when there are no displays; the input is forwarded all the same.
    if (current_ < displays_.size()) shown = displays_[current_];
    port_->forward_input(std::move(in->events), shown);
  } else if (auto* s = std::get_if<R::Settings>(&request.v)) {
    // Kept even without a running pipeline, so that the next start uses them.
    settings_ = s->settings;
    if (port_->pipeline_running()) port_->update_settings(settings_);
  } else if (auto* k = std::get_if<R::RequestKeyframe>(&request.v)) {
    if (port_->pipeline_running()) port_->request_keyframe(k->after);
  } else if (auto* d = std::get_if<R::SelectDisplay>(&request.v)) {
    // An index past the end or equal to the current one is ignored with success and no reply: with
    // two displays and index 0 current, only 1 has an effect.
    if (d->index < displays_.size() && d->index != current_) {
      current_ = d->index;
      co_await restart_pipeline();
      co_return push(proto::HostMsg::Displays{displays_, current_});
    }
  } else if (auto* c = std::get_if<R::Clipboard>(&request.v)) {
    // Handed to the clipboard's writer; nothing is awaited, so input behind it isn't held up.
    port_->clipboard_write(std::move(c->text));
  } else if (auto* a = std::get_if<R::Audio>(&request.v)) {
    // A non-null status means sound is already on, so repeating the same request neither starts
    // nor stops it twice.
    if (a->enabled && !port_->sound_status()) {
      if (auto r = port_->start_system_audio(); !r) co_return r;
      sound_seen_ = port_->sound_reported();
    } else if (!a->enabled && port_->sound_status()) {
      port_->stop_system_audio();
      // Sound is off now, so a status change still pending in the select must not be delivered as
      // an event.
      events_.discard(ev_sound_);
    }
  } else if (auto* m = std::get_if<R::Mic>(&request.v)) {
    if (!port_->mic_supported()) co_return Status{};
    // Set before recheck_mic(), which uses it to choose between starting the microphone and
    // looking it up.
    mic_wanted_ = m->enabled;
    if (!m->enabled) {
      if (port_->mic_running()) {
        (void)co_await rt::blocking([this] { port_->stop_mic(); });
        events_.discard(ev_mic_state_);
      }
      co_return co_await recheck_mic();
    }
    if (!port_->mic_running()) co_return co_await recheck_mic();
  } else if (auto* f = std::get_if<R::File>(&request.v)) {
    // The handler is made once and kept until take_down(); an empty factory selects the one that
    // answers with failures.
    if (!files_) files_ = files_factory_ ? files_factory_(producer_) : no_file_transfers(producer_);
    co_await files_->handle(std::move(f->request));
  }
  co_return Status{};
}

// Runs before each poll and join, because requests and events change which sources exist. The
// owner is watched only while a supported microphone isn't running, and the retry tick
// additionally needs NoDevice or Failed as the last state sent, so sending Ready ends the retries.
void DesktopSession::choose_events() {
  bool supported = port_->mic_supported();
  bool running = port_->mic_running();
  events_.set_active(ev_sound_, port_->sound_status() != nullptr);
  events_.set_active(ev_mic_state_, port_->mic_state() != nullptr);
  events_.set_active(ev_owner_, supported && !running);
  bool retry = supported && !running && last_mic_sent_ &&
               (last_mic_sent_->state == proto::MicState::NoDevice || last_mic_sent_->state == proto::MicState::Failed);
  events_.set_active(ev_retry_, retry);
}

std::optional<DesktopEvent> DesktopSession::poll_event() {
  choose_events();
  if (auto i = events_.poll()) return take_event(*i);
  return std::nullopt;
}

void DesktopSession::join_events(const rt::detail::WakeRef& w) {
  choose_events();
  // Every source here is a watch or a time, which a select can always join.
  [[maybe_unused]] bool joined = events_.join(w);
  assert(joined);
}

// Takes the result with the type its source was registered with. Storing the snapshot's version
// marks that change as seen; otherwise the same change would be reported again.
DesktopEvent DesktopSession::take_event(std::size_t i) {
  if (i == ev_clipboard_) {
    events_.take<bool>(i);
    clipboard_.fired();
    return DesktopEvent{DesktopEvent::ClipboardPoll{}};
  }
  if (i == ev_displays_) {
    events_.take<bool>(i);
    display_check_.fired();
    return DesktopEvent{DesktopEvent::DisplayCheck{}};
  }
  if (i == ev_retry_) {
    events_.take<bool>(i);
    mic_retry_.fired();
    return DesktopEvent{DesktopEvent::MicRetry{}};
  }
  if (i == ev_sound_) {
    auto snap = events_.take<rt::Watch<std::optional<std::string>>::Snapshot>(i);
    sound_seen_ = snap.version;
    return DesktopEvent{DesktopEvent::SoundStatus{std::move(snap.value)}};
  }
  if (i == ev_mic_state_) {
    auto snap = events_.take<rt::Watch<proto::HostMsg::Mic>::Snapshot>(i);
    mic_state_seen_ = snap.version;
    return DesktopEvent{DesktopEvent::MicStateChanged{std::move(snap.value)}};
  }
  // The remaining source is the microphone's owner. Its value isn't used: the event merely prompts
  // recheck_mic().
  auto snap = events_.take<rt::Watch<std::optional<std::uint64_t>>::Snapshot>(i);
  owner_seen_ = snap.version;
  return DesktopEvent{DesktopEvent::MicAvailability{}};
}

asio::awaitable<Status> DesktopSession::check_displays() {
  auto scan = co_await rt::blocking([this] { return port_->enumerate_displays(); });
  // A failed or empty listing keeps the known displays, and the controller isn't told.
  if (!scan || scan->displays.empty() || scan->displays == displays_) co_return Status{};
  auto& now = scan->displays;
  std::uint8_t next = 0;
  if (current_ < displays_.size()) {
    for (std::size_t i = 0; i < now.size(); ++i) {
      // Follows the current screen by name, since its position may change. If B at index 1 is
      // current and the new order is B, A, next becomes 0 and the pipeline restarts there. A name
      // that is gone also leaves 0.
      if (now[i].name == displays_[current_].name) {
        next = static_cast<std::uint8_t>(i);
        break;
      }
    }
  }
  TLOG_INFO(kDesktopLog, "displays changed", log::field("session_id", session_id_), log::field("now", display_names(now)),
            log::field("current", next));
  // A size change at the same index is told to the controller without a restart. A session that
  // began without displays has no pipeline, so the first one found starts it even though the index
  // stays 0.
  bool restart = next != current_ || !port_->pipeline_running();
  displays_ = std::move(now);
  current_ = next;
  if (restart) co_await restart_pipeline();
  co_return push(proto::HostMsg::Displays{displays_, current_});
}

asio::awaitable<Status> DesktopSession::handle(DesktopEvent event) {
  if (std::holds_alternative<DesktopEvent::ClipboardPoll>(event.v)) {
    std::optional<std::string> text;
    // A quick check is made in place; a slower one goes through rt::blocking, and if that job
    // fails the tick passes with no text.
    if (port_->clipboard_watch_is_quick()) {
      text = port_->clipboard_watch();
    } else if (auto r = co_await rt::blocking([this] { return port_->clipboard_watch(); })) {
      text = std::move(*r);
    }
    if (text) {
      // A refused clipboard update is logged and dropped, and the session goes on; the other
      // events return the queue's refusal as an error.
      if (auto r = push(proto::HostMsg::Clipboard{std::move(*text)}); !r) {
        TLOG_WARN(kDesktopLog, "dropped a clipboard update: {}", r.error().to_string());
      }
    }
    co_return Status{};
  }
  if (auto* s = std::get_if<DesktopEvent::SoundStatus>(&event.v)) {
    if (s->failure) co_return push(proto::HostMsg::Notice{proto::Notice{proto::Notice::AudioFailed{*s->failure}}});
    co_return push(proto::HostMsg::Notice{proto::Notice{proto::Notice::AudioRecovered{}}});
  }
  if (std::holds_alternative<DesktopEvent::DisplayCheck>(event.v)) co_return co_await check_displays();
  if (auto* m = std::get_if<DesktopEvent::MicStateChanged>(&event.v)) co_return send_mic_state(m->state);
  co_return co_await recheck_mic();  // availability changed, or the retry tick
}

asio::awaitable<void> DesktopSession::take_down() {
  port_->end_input();
  // Awaited, so the pipeline's stop job has finished before sound and microphone are stopped.
  if (port_->pipeline_running()) (void)co_await rt::blocking([this] { port_->stop_pipeline(); });
  if (port_->sound_status()) port_->stop_system_audio();
  if (port_->mic_running()) (void)co_await rt::blocking([this] { port_->stop_mic(); });
  files_.reset();
}

}  // namespace tessary::link::host
