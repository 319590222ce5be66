/*
 * Runs one controller session from its ready inputs to the closing event. SessionRun sets up the
 * lane mergers and the host stream's receiver, then races nine branches that send, receive,
 * measure and pump; the first to return a Problem ends the session with that reason. Outgoing
 * commands pass through the session's queue to the control lane, while clipboard and file frames
 * share the bulk lane. The session task turns the reason into a Closed event with a retry hint,
 * and Ends takes the session out of the shared tables on every way out, an abort included.
 */
#include "link/controller/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/rt/timeout.h"
#include "link/direct/controller.h"
#include "link/session/writer.h"

namespace tessary::link {

namespace {

namespace asio = boost::asio;
using proto::Problem;
using proto::ProblemKind;

constexpr const char* kSessionLog = "tessary_link::controller::session";

// A branch whose source has ended for good waits here until another branch ends the session.
asio::awaitable<Problem> park() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
  // Satisfies the return type; in practice the wait ends by cancellation, which throws out of the
  // line above.
  co_return Problem::of(ProblemKind::SessionEnded);
}

// Sleeps until `next`; a tick that fell behind is skipped, never made up.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited in place by the branch that owns the timer and its schedule
asio::awaitable<void> tick(asio::steady_timer& t, std::chrono::steady_clock::time_point& next,
                           std::chrono::milliseconds period) {
  t.expires_at(next);
  co_await t.async_wait(asio::use_awaitable);
  auto now = std::chrono::steady_clock::now();
  next += period;
  // With a period of 1000 ms and `next` at 5000, waking at 5010 gives 6000. Waking at 7300 gives
  // 8300: the missed ticks are dropped and the schedule restarts from now.
  if (next <= now) next = now + period;
}

// Holds its own shared pointers, so the cleanup doesn't depend on what the session's coroutine has
// already destroyed.
struct Ends {
  std::shared_ptr<ControllerCore> core;
  std::shared_ptr<ControllerSession> session;
  std::uint32_t sid;
  std::shared_ptr<LaneTable> table;
  std::uint64_t relay_id;
  // Also when the task is aborted: later pushes see sessionEnded, later commands noSession,
  // and the relay connection forgets the session's lanes.
  ~Ends() {
    session->queue->close_lane_queue();
    {
      std::lock_guard lk(core->table_mu);
      auto it = core->sessions.find(sid);
      // The entry is erased only if it is still this session; another session stored under the
      // same sid must stay.
      if (it != core->sessions.end() && it->second == session) core->sessions.erase(it);
    }
    if (table) unregister_lanes(*table, relay_id);
  }
};

// The host's direct-path offers waiting for the attempt; each starts a new round.
constexpr std::size_t kOfferChannel = 4;

// The state that the branches of one session share. It keeps a reference to the inputs, which must
// outlive it, and run() moves parts out of them, so an object can be run once.
class SessionRun {
 public:
  explicit SessionRun(SessionInputs& in)
      : in_(in),
        s_(*in.session),
        stats_(std::make_shared<SessionStats>()),
        datagrams_(std::make_shared<ControlDatagramSender>(FrameSealer(in.keys.control_datagram.send),
                                                           in.session->relay_session_id, in.paths)),
        tasks_(std::make_shared<rt::TaskSet>(in.core->executor())) {}

  // Runs before the members are destroyed, so the lane tasks are told to stop while the mergers
  // they serve still exist.
  ~SessionRun() { tasks_->abort_all(); }

  asio::awaitable<Problem> run() {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    control_ = std::make_unique<LaneMerger>(proto::LaneKind::Control, false, std::move(in_.control_opener),
                                            std::move(in_.lanes.control), tasks_);
    if (auto st = spawn_merge(*control_, std::move(in_.host_control), false); !st) co_return Problem::failed(st.error().to_string());
    bulk_ = std::make_unique<LaneMerger>(proto::LaneKind::Bulk, false, FrameOpener(in_.keys.bulk.recv, in_.keys.bulk.mode),
                                         std::move(in_.lanes.bulk), tasks_);
    video_ = std::make_unique<LaneMerger>(proto::LaneKind::Video, true, FrameOpener(in_.keys.video.recv, in_.keys.video.mode),
                                          std::move(in_.lanes.video), tasks_);
    // The callback is stored in the session, which can outlive this object, so it captures the
    // shared sender and not `this`. Acks, pings and probe answers all go through that one sender
    // and its sealer.
    s_.ack_state = std::make_shared<AckState>([d = datagrams_](std::uint32_t seq, std::uint64_t arrived) {
      send_control_datagram(*d, proto::ControllerDatagram{proto::ControllerDatagram::Ack{seq, arrived}});
    });
    ReceiverParts parts;
    parts.sid = in_.sid;
    parts.negotiated = in_.negotiated;
    parts.session = in_.session;
    parts.stats = stats_;
    parts.clipboard = in_.clipboard_provider.get();
    parts.datagram_opener.emplace(in_.keys.control_datagram.recv, in_.keys.control_datagram.mode);
    parts.audio_opener.emplace(in_.keys.audio.recv, in_.keys.audio.mode);
    // The echo leaves by the path that `direct` names, and is dropped if that path isn't there.
    parts.answer_probe = [d = datagrams_](const proto::ControllerDatagram& echo, bool direct) {
      auto bytes = encode_control_datagram(*d, echo);
      if (!bytes) return;
      auto conn = direct ? d->paths().current_path() : d->paths().relay();
      if (conn) (void)conn->send_datagram(*bytes);
    };
    // The host's offers go to the direct-path attempt; a full or closed channel drops them.
    auto [offer_tx, offer_rx] = rt::channel<proto::DirectOffer>(kOfferChannel);
    parts.offer = [tx = std::move(offer_tx)](proto::DirectOffer o) { (void)tx.try_send(std::move(o)); };
    offers_ = std::move(offer_rx);
    // Must be in place before the race starts: receive() and the microphone's choice of path both
    // dereference it.
    receiver_.emplace(std::move(parts));
    TLOG_INFO(kSessionLog, "session started", log::field("sid", in_.sid),
              log::field("negotiated", fmt::format("Negotiated {{ version: {}, features: {} }}",
                                                   in_.negotiated.version, in_.negotiated.features)));
    // Any branch that returns ends the whole session, since || cancels the rest. A branch that
    // merely has nothing left to do must therefore await park() and not return.
    auto r = co_await (receive() || control_sender() || bulk_sender() || statistics() || acks() || local_clipboard() ||
                       file_pump() || microphone() || direct_path());
    co_return std::visit([](auto& p) { return p; }, r);
  }

 private:
  // The host's stream, one item at a time in the receiver's order.
  asio::awaitable<Problem> receive() {
    co_return co_await receive_host_stream(
        HostStreamSources{control_.get(), bulk_.get(), video_.get(), &in_.lanes.control_datagrams, &in_.lanes.audio},
        *receiver_);
  }
  // The attempt's end leaves the session on the relay; it never ends the session.
  asio::awaitable<Problem> direct_path() {
    ControllerDirectInputs d;
    d.session_id = s_.relay_session_id;
    d.endpoint = in_.endpoint;
    d.observed = in_.observed;
    d.paths = in_.paths;
    // Moves the receiver out of the optional that run() filled, so this branch can be started only
    // once.
    d.offers = std::move(*offers_);
    // Answers go through the command queue, so control_sender seals and writes them in turn with
    // the other control messages.
    d.answer = [q = s_.queue](const proto::DirectOffer& o) {
      (void)queue_controller_msg(*q, proto::ControllerMsg{proto::ControllerMsg::Direct{o}});
    };
    d.lanes = in_.lanes.lanes;
    d.probes = in_.core->direct_probes;
    // Without an endpoint there is nothing to attempt, and the branch goes straight to park().
    if (d.endpoint) co_await attempt_direct_path(std::move(d));
    co_return co_await park();
  }
  // `copy_direct`: the direct path has one lane, the control lane, so only control frames are
  // copied there; a bulk frame on it would fail the host's control-lane check.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited in place by the session's writer, which owns the lane and the sealer
  asio::awaitable<std::optional<Problem>> write_sealed(quic::SendStream& lane, FrameSealer& sealer, proto::Bytes frame,
                                                       bool copy_direct) {
    auto sealed = encode_sealed_frame(std::move(frame), sealer);
    if (!sealed) co_return Problem::failed(sealed.error().to_string());
    // Sealed once and shared, so the direct path and the relay lane carry the same bytes without a
    // second copy. The direct send comes first and isn't held up by a slow relay write.
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*sealed));
    if (copy_direct) in_.paths->send_on_direct(shared);
    if (auto st = co_await controller_write_session(lane, shared); !st) co_return Problem::failed(st.error().to_string());
    co_return std::nullopt;
  }

  asio::awaitable<Problem> control_sender() {
    for (;;) {
      auto t = co_await s_.queue->next();
      // A closed queue ends the session from this side: the lane is finished, and the reason tells
      // an overflow from a plain close.
      if (t.what == CommandQueue::Taken::What::Closed) {
        (void)in_.control->finish();
        s_.queue->close_lane_queue();
        if (t.overflowed) co_return Problem::failed("controller command queue overflow");
        co_return Problem::of(ProblemKind::SessionEnded);
      }
      if (auto end = co_await write_sealed(*in_.control, in_.control_sealer, std::move(t.frame), true)) co_return *end;
    }
  }
  asio::awaitable<Problem> bulk_sender() {
    // One sealer for the branch's whole life; clipboard updates and file chunks both pass through
    // it in channel order.
    FrameSealer sealer(in_.keys.bulk.send);
    for (;;) {
      auto f = co_await in_.clipboard.recv();
      if (!f) {
        (void)in_.bulk->finish();
        co_return co_await park();
      }
      if (auto end = co_await write_sealed(*in_.bulk, sealer, std::move(*f), false)) co_return *end;
    }
  }

  asio::awaitable<Problem> statistics() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    auto prev = next;
    for (;;) {
      co_await tick(t, next, in_.timers.stats);
      auto now = std::chrono::steady_clock::now();
      // The first tick fires at once, so the elapsed time can be close to zero; the floor keeps
      // the divisions below finite.
      float dt = std::max(0.001f, std::chrono::duration<float>(now - prev).count());
      prev = now;
      SessionEvent::Stats ev;
      {
        std::lock_guard lk(stats_->mu);
        // Silence is noticed only on a tick, so the session may outlast the limit by up to one
        // statistics period.
        if (now - stats_->last_heard > in_.timers.silent) co_return Problem::of(ProblemKind::HostUnresponsive);
        ev.fps = static_cast<float>(stats_->tick_frames) / dt;
        // 250,000 bytes over 2 seconds are 2,000 kilobits, shown as 1000 kbps.
        ev.kbps = static_cast<float>(stats_->tick_bytes) * 8.0f / 1000.0f / dt;
        ev.rtt_ms = stats_->rtt_ms;
        ev.width = stats_->width;
        ev.height = stats_->height;
        ev.frames = stats_->frames;
        ev.direct = stats_->direct;
        // Reset under the same lock that read them, so traffic counted by the receiver in between
        // isn't lost.
        stats_->tick_bytes = 0;
        stats_->tick_frames = 0;
      }
      if (!s_.sink.console_send_event(ev)) co_return Problem::failed("the console was closed");
      send_control_datagram(*datagrams_, proto::ControllerDatagram{proto::ControllerDatagram::Ping{link_clock_us()}});
      s_.ack_state->resend_newest();
    }
  }
  asio::awaitable<Problem> acks() {
    co_await s_.ack_state->run_repeats(in_.timers.ack_repeat);
    co_return co_await park();
  }
  asio::awaitable<Problem> local_clipboard() {
    if (!in_.clipboard_provider) co_return co_await park();
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      co_await tick(t, next, in_.timers.clipboard);
      auto text = in_.clipboard_provider->clipboard_watch();
      // The clipboard is watched on each tick whatever the flag says; text that turns up while
      // sync is off or not set up is dropped here.
      if (text && s_.clipboard_sync && s_.clipboard_sync->load()) send_clipboard_update(s_.clipboard, *text);
    }
  }
  asio::awaitable<Problem> file_pump() {
    std::map<std::uint32_t, std::uint64_t> progress;
    for (;;) {
      auto m = co_await in_.files.recv();
      if (!m) co_return co_await park();
      // Forgets the total so that the map doesn't grow with each file and a reused number starts
      // from zero.
      if (m->closes) progress.erase(m->file);
      // Uploads wait for room in the bulk lane's channel: at most a few chunks in memory.
      if (!co_await s_.clipboard.send(std::move(m->frame))) co_return co_await park();
      // Counted after the channel has accepted the frame. Chunks of 64,000 and 36,000 bytes report
      // 64,000 and then 100,000, the running total.
      if (m->chunk) {
        auto& done = progress[m->file];
        done += *m->chunk;
        (void)s_.sink.console_send_event(SessionEvent::FileProgress{m->file, done});
      }
    }
  }
  // The microphone: one datagram per record, repeating the records before it, on the path that
  // carries the host's video.
  asio::awaitable<Problem> microphone() {
    if (!in_.mic) co_return co_await park();
    AudioHistory history;
    FrameSealer sealer(in_.keys.audio.send);
    for (;;) {
      auto r = co_await in_.mic->recv();
      if (!r) co_return co_await park();
      auto body = pack_audio_datagram(history, AudioPacket::whole(std::make_shared<const std::vector<std::uint8_t>>(std::move(*r))));
      if (!body) continue;
      auto d = seal_datagram(sealer, s_.relay_session_id, kAudioDatagram, *body);
      if (!d) {
        TLOG_DEBUG(kSessionLog, "can't seal a microphone packet: {}", d.error().to_string(), log::field("sid", in_.sid));
        continue;
      }
      // Follows the receiver's direct-video flag, and falls back to the relay when the direct path
      // has gone since the flag was set.
      auto conn = stats_direct() ? in_.paths->current_path() : nullptr;
      if (!conn) conn = in_.paths->relay();
      // A failed send costs one packet, not the session; the history repeats earlier records in
      // later datagrams.
      if (auto st = conn->send_datagram(*d); !st)
        TLOG_DEBUG(kSessionLog, "dropped a microphone packet: {}", st.error().to_string(), log::field("sid", in_.sid));
    }
  }
  bool stats_direct() const { return receiver_->parts().direct_video->load(); }

  SessionInputs& in_;
  ControllerSession& s_;
  std::shared_ptr<SessionStats> stats_;
  std::shared_ptr<ControlDatagramSender> datagrams_;
  std::shared_ptr<rt::TaskSet> tasks_;
  std::optional<rt::Receiver<proto::DirectOffer>> offers_;
  std::unique_ptr<LaneMerger> control_, bulk_, video_;
  std::optional<HostStreamReceiver> receiver_;
};

}  // namespace

// Tells the console whether reconnecting makes sense. Refusals and decisions listed here give
// false, such as Kicked or PairingFailed; the rest, such as HostUnresponsive, give true, and so
// does a kind added later unless it is listed.
bool retry_after(const Problem& p) {
  switch (p.kind()) {
    case ProblemKind::LoginRequired:
    case ProblemKind::AccountBlocked:
    case ProblemKind::RateLimited:
    case ProblemKind::HostKeyChanged:
    case ProblemKind::PairingRequired:
    case ProblemKind::PairingFailed:
    case ProblemKind::PairingUnavailable:
    case ProblemKind::PeerIncompatible:
    case ProblemKind::Kicked:
    case ProblemKind::CodeChanged:
    case ProblemKind::Declined:
    case ProblemKind::Unanswered:
      return false;
    default:
      return true;
  }
}

asio::awaitable<void> controller_session_task(SessionInputs in) {
  // Declared first so that it is destroyed last: the session leaves the tables after the Closed
  // event has been sent. An abort skips the event but not this cleanup.
  Ends ends{in.core, in.session, in.sid, in.lanes.table, in.session->relay_session_id};
  Problem reason = Problem::of(ProblemKind::SessionEnded);
  {
    // The inner scope destroys the run, and aborts its lane tasks, before the console hears that
    // the session is closed.
    SessionRun run(in);
    reason = co_await run.run();
  }
  const bool retry = retry_after(reason);
  TLOG_INFO(kSessionLog, "session ended: {}", reason.to_string(), log::field("sid", in.sid), log::field("retry", retry));
  if (!in.session->sink.console_send_event(SessionEvent::Closed{reason, retry}))
    TLOG_WARN(kSessionLog, "couldn't tell the console that the session ended", log::field("sid", in.sid));
}

}  // namespace tessary::link
