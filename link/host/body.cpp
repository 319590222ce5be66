/*
 * Runs one host session in a single coroutine, from the first kick check to the status that ends
 * it. The loop in run waits on all event sources at once and handles one event per turn, so the
 * members need no lock among the handlers. A session that needs approval waits for the
 * controller's confirmation, asks the local user and starts the desktop on a yes; others start the
 * desktop before the loop. The phase decides which sources are active and whether requests reach
 * the desktop or only update the pending settings.
 */
#include "link/host/body.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/rt/select.h"

namespace tessary::link::host {

namespace {

constexpr const char* kBodyLog = "tessary_link::host::session";
using Clock = std::chrono::steady_clock;

// How far `then` lies in the past; zero for the future.
Clock::duration age(Clock::time_point then, Clock::time_point now) {
  return now > then ? now - then : Clock::duration::zero();
}

class Body {
 public:
  // Keeps a reference to the inputs, which must outlive the body; kick_seen in them is also
  // written back.
  explicit Body(BodyInputs& in) : in_(in), entry_{in.session_id, in.peer, in.safety} {}

  asio::awaitable<Status> run();

 private:
  // Inside the loop NotAsked means approval is needed and not yet requested, since the other
  // sessions are Started before the loop begins.
  enum class Phase { NotAsked, Pending, Started };

  Status bye(proto::ByeReason reason) { return send_host_msg(*in_.queue, proto::HostMsg::Bye{reason}); }
  std::optional<Status> kicked_since_start();
  asio::awaitable<Status> start_desktop(const proto::QualitySettings& q, bool sound);
  std::optional<Status> begin_approval();
  asio::awaitable<std::optional<Status>> resolve(std::optional<bool> answer);

  BodyInputs& in_;
  ControllerEntry entry_;
  Phase phase_ = Phase::NotAsked;
  bool confirmed_ = false;
  bool kick_open_ = true;
  // Used only on the route without approval; resolve publishes the entry on the other.
  bool listed_ = false;
  // What the desktop will start with after approval: the session's initial values, overwritten by
  // requests that arrive while waiting.
  proto::QualitySettings pending_settings_;
  bool pending_sound_ = false;
  // Holds this session's place among the waiting requests; given back on approval, or when the
  // body is destroyed.
  std::optional<rt::Semaphore::Permit> permit_;
  // Set while the phase is Pending. The select callbacks dereference it unchecked, so their source
  // may be active only then.
  std::optional<rt::OneShotReceiver<bool>> answer_;
  Clock::time_point answer_deadline_;
};

// Returns nothing when the session may go on, else the result of sending the goodbye. run calls it
// before each wait, so a kick that came during a long handler is seen before another event is
// taken.
std::optional<Status> Body::kicked_since_start() {
  if (!kick_open_) return std::nullopt;
  auto snap = in_.kick->snapshot();
  if (snap.value.closed || snap.version == in_.kick_seen || !snap.value.reason) return std::nullopt;
  return bye(*snap.value.reason);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the body, which holds the settings
asio::awaitable<Status> Body::start_desktop(const proto::QualitySettings& q, bool sound) {
  // The callback and the phase change follow only a successful start, so desktop events and
  // requests aren't handled for a desktop that failed.
  if (auto r = co_await in_.desktop->start(q, sound); !r) co_return r;
  TLOG_CONNECT_STEP("host_session_started");
  TLOG_INFO(kBodyLog, "session started", log::field("session_id", in_.session_id));
  if (in_.on_started) in_.on_started();
  phase_ = Phase::Started;
  co_return Status{};
}

std::optional<Status> Body::begin_approval() {
  // Taken before the gate is asked, so a request beyond the limit never reaches the local user.
  auto permit = in_.approvals->try_acquire();
  if (!permit) {
    TLOG_INFO(kBodyLog, "too many connection requests are waiting for the local user, turning this one away");
    return bye(proto::ByeReason::TooManyRequests);
  }
  // The gate's own request: it logs it and lists it the way every request is shown.
  auto answer = in_.gate->ask_local_user(in_.session_id, in_.peer, in_.safety);
  TLOG_CONNECT_STEP("host_approval_asked");
  TLOG_INFO(kBodyLog, "asking the local user to allow the connection", log::field("safety", in_.safety));
  if (auto r = send_host_msg(*in_.queue, proto::HostMsg::AwaitingApproval{}); !r) return r;
  permit_.emplace(std::move(*permit));
  answer_.emplace(std::move(answer));
  answer_deadline_ = Clock::now() + in_.timings.approval;
  // Comes last because it activates the answer and deadline sources, which read the members set
  // just above.
  phase_ = Phase::Pending;
  return std::nullopt;
}

asio::awaitable<std::optional<Status>> Body::resolve(std::optional<bool> answer) {
  TLOG_CONNECT_STEP("host_approval_answered");
  // Withdrawn for a yes and a no alike, before either is acted on.
  in_.gate->withdraw_request(in_.session_id);
  // A channel that closed without an answer counts as a refusal.
  if (answer.value_or(false)) {
    in_.status->publish_controller(entry_);
    TLOG_INFO(kBodyLog, "the local user allowed the connection");
    // Frees the place before the desktop start, which may take time, so another request can use
    // it. Emptying answer_ while still Pending does no harm: the loop doesn't poll during this
    // call, and afterwards the phase is Started or the session ends.
    permit_.reset();
    answer_.reset();
    if (auto r = co_await start_desktop(pending_settings_, pending_sound_); !r) co_return r;
    co_return std::nullopt;
  }
  TLOG_INFO(kBodyLog, "the local user declined the connection");
  co_return bye(proto::ByeReason::Declined);
}

asio::awaitable<Status> Body::run() {
  if (auto r = kicked_since_start()) co_return *r;
  in_.streams->shared.flow->set(FlowControl(in_.flow));
  DesktopPort& port = in_.desktop->port();
  if (port.mic_supported()) in_.streams->shared.mic->set(port.mic_sink());
  pending_settings_ = in_.settings;
  pending_sound_ = in_.sound;
  if (in_.admission != Admission::NeedsApproval) {
    if (auto r = co_await start_desktop(in_.settings, in_.sound); !r) co_return r;
  }
  // Taken after a possible desktop start, so the time that took isn't charged to the controller.
  const Clock::time_point confirm_by = Clock::now() + in_.timings.confirmation;
  Clock::time_point next_tick = Clock::now();

  rt::Select sel;
  auto& streams = *in_.streams;
  const auto src_confirm = sel.add_receiver(streams.confirmation);
  const auto src_confirm_by = sel.add_deadline([&] { return confirm_by; });
  const auto src_control = sel.add_receiver(streams.control, 1);
  const auto src_bulk = sel.add_receiver(streams.bulk, 1);
  // The callbacks look at answer_ when polled, not now, because it is still empty at registration.
  // The deadlines are lambdas for the same reason: their times are set or moved later.
  const auto src_answer = sel.add_ready<std::optional<bool>>([&] { return answer_->poll_recv(); },
                                                             [&](const rt::detail::WakeRef& w) { answer_->join_recv(w); });
  const auto src_answer_by = sel.add_deadline([&] { return answer_deadline_; });
  const auto src_kick = sel.add_changes(*in_.kick, in_.kick_seen);
  const auto src_desktop = sel.add_ready<DesktopEvent>([&] { return in_.desktop->poll_event(); },
                                                       [&](const rt::detail::WakeRef& w) { in_.desktop->join_events(w); });
  const auto src_writer = sel.add_receiver(*in_.writer_end);
  const auto src_tick = sel.add_deadline([&] { return next_tick; });

  for (;;) {
    if (auto r = kicked_since_start()) co_return *r;
    // Recomputed on each turn from the state the last handler left. The bulk source isn't among
    // them, so once switched off below it stays off.
    sel.set_active(src_confirm, !confirmed_);
    sel.set_active(src_confirm_by, !confirmed_);
    sel.set_active(src_answer, phase_ == Phase::Pending);
    sel.set_active(src_answer_by, phase_ == Phase::Pending);
    sel.set_active(src_kick, kick_open_);
    sel.set_active(src_desktop, phase_ == Phase::Started);
    std::size_t i = co_await sel.next();

    if (i == src_confirm) {
      auto ok = sel.take<std::optional<bool>>(i);
      // A refusal and a closed channel both end the session without an error.
      if (!ok.value_or(false)) co_return Status{};
      confirmed_ = true;
      TLOG_CONNECT_STEP("host_confirmed");
      TLOG_INFO(kBodyLog, "the controller confirmed the handshake");
      // A session that needs approval isn't published yet; that waits for the local user's yes.
      if (in_.admission != Admission::NeedsApproval && !listed_) {
        listed_ = true;
        in_.status->publish_controller(entry_);
      }
      // The local user is asked only about a controller that has confirmed the handshake.
      if (phase_ == Phase::NotAsked) {
        if (auto r = begin_approval()) co_return *r;
      }
    } else if (i == src_confirm_by) {
      sel.take<bool>(i);
      co_return fail("the controller didn't confirm the handshake");
    } else if (i == src_control || i == src_bulk) {
      auto req = sel.take<std::optional<ControllerRequest>>(i);
      if (!req) {
        // The end of the control stream is the normal end of the session, while a closed bulk
        // stream only stops being watched.
        if (i == src_control) co_return Status{};
        sel.set_active(src_bulk, false);
        continue;
      }
      if (phase_ == Phase::Started) {
        if (auto r = co_await in_.desktop->handle(std::move(*req)); !r) co_return r;
      } else if (auto* s = std::get_if<ControllerRequest::Settings>(&req->v)) {
        // The latest value wins. Before the start, requests other than settings and audio are
        // dropped.
        pending_settings_ = s->settings;
      } else if (auto* a = std::get_if<ControllerRequest::Audio>(&req->v)) {
        pending_sound_ = a->enabled;
      }
    } else if (i == src_answer || i == src_answer_by) {
      if (i == src_answer_by) {
        sel.take<bool>(i);
        TLOG_INFO(kBodyLog, "nobody answered the connection request");
        co_return bye(proto::ByeReason::Unanswered);
      }
      auto answer = sel.take<std::optional<bool>>(i);
      if (auto r = co_await resolve(answer)) co_return *r;
    } else if (i == src_kick) {
      auto snap = sel.take<KickWatch::Snapshot>(i);
      // Marks this version as handled, so the check at the top of the loop doesn't act on it
      // again.
      in_.kick_seen = snap.version;
      if (snap.value.closed) {
        // Stops both the source and the check in kicked_since_start; the session itself goes on.
        kick_open_ = false;
        continue;
      }
      if (!snap.value.reason) continue;
      TLOG_INFO(kBodyLog, "the local user disconnected the controller",
                log::field("reason", end_reason_text(*snap.value.reason)));
      co_return bye(*snap.value.reason);
    } else if (i == src_desktop) {
      if (auto r = co_await in_.desktop->handle(sel.take<DesktopEvent>(i)); !r) co_return r;
    } else if (i == src_writer) {
      // No value means the writer was cancelled. The session fails even when the writer finished
      // cleanly, since nothing more could be sent.
      auto end = sel.take<std::optional<Status>>(i);
      if (end && !*end) co_return fail(std::move(end->error()).context("session writer failed"));
      co_return failf("session writer ended: {}", end ? "finished" : "cancelled");
    } else if (i == src_tick) {
      sel.take<bool>(i);
      auto now = Clock::now();
      // Steps at least once and past all missed ticks, so a long handler isn't followed by a
      // burst. With a tick of 5 s, one due at 10 and handled at 21 moves through 15 and 20 to 25.
      do next_tick += in_.timings.liveness_tick;
      while (next_tick <= now);
      if (phase_ == Phase::Started) {
        // Empty when no video awaits an acknowledgement, so an idle screen can't trip this limit.
        auto oldest = flow_oldest_unacked(*in_.flow);
        if (oldest && age(*oldest, now) > in_.timings.unacked_video) {
          co_return fail("the controller stopped acknowledging video");
        }
      }
      // Applies in each phase, so a controller that goes quiet while the local user decides is
      // dropped too.
      if (age(streams.shared.heard->get(), now) > in_.timings.silence) {
        co_return fail("the controller stopped responding");
      }
    }
  }
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by the session task, which owns `in`
asio::awaitable<Status> host_session_body(BodyInputs& in) {
  // Lives in this coroutine's frame until run has finished, as run uses its members across each
  // wait.
  Body body(in);
  co_return co_await body.run();
}

}  // namespace tessary::link::host
