// Session establishment: a typed control code (with pairing code, saved key and resume token)
// becomes an end-to-end encrypted session with the host, its task, and one reply.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "base/rt/timeout.h"
#include "link/controller/session.h"
#include "link/controller/tasks.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/handshake.h"
#include "link/session/writer.h"
#include "link/session/lanes.h"
#include "link/trust/trust.h"

namespace tessary::link {

namespace {

using proto::Problem;
using proto::ProblemKind;

// Used both when the request can't be queued and when the answer channel closes without a value,
// so the console sees one wording for either.
Problem lost_waiting() { return Problem::server_lost("the connection closed while waiting for the answer"); }
Problem failed(const Error& e) { return Problem::failed(e.to_string()); }

// Whatever way establishment ends (an error, or its task dropped), the pending request and
// the registered lanes go with it.
struct PendingGuard {
  // Held by shared pointer, so the table is still there when the destructor runs, even if the link
  // has been dropped by then.
  std::shared_ptr<PendingRequests> pending;
  std::uint32_t id = 0;
  ~PendingGuard() {
    // This guard is never disarmed, so the call is also made on success, after the answer has come
    // in.
    if (pending) forget_request(*pending, id);
  }
};
struct LanesGuard {
  std::shared_ptr<LaneTable> table;
  std::uint64_t session_id = 0;
  ~LanesGuard() {
    // A null table means the registration was handed on. Without that reset, a successful return
    // would take away the lanes the running session still uses.
    if (table) unregister_lanes(*table, session_id);
  }
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the connect task, which owns the job
asio::awaitable<std::expected<ConnectOk, Problem>> establish_session(ConnectJob& job) {
  // References into the job stay valid across every suspension below because connect_task keeps
  // the job in its own frame while it awaits.
  auto& core = *job.controller->core;
  const auto& call = job.call;
  const auto& timers = core.timers();
  ControllerHandshakeInput in{call.code,           call.pairing, call.host_key, call.settings, call.audio,
                              core.identity().key, core.identity().name, core.identity().os};
  // Starting the handshake first means a problem with the input ends the attempt before a request
  // id or a pending slot is used.
  auto started = ControllerHandshake::start(in);
  if (!started) co_return std::unexpected(started.error());
  auto hs = std::move(*started);

  // The relay request.
  auto link = core.current_link();
  // The link taken here serves to the end: the pending table, lanes, connection and endpoint used
  // below all come from it.
  if (!link) co_return std::unexpected(Problem::of(ProblemKind::NotConnected));
  const std::uint32_t req_id = core.request_counter.fetch_add(1);
  auto [tx, rx] = rt::OneShot<ConnectAnswer>();
  {
    // The size check and the insert share one lock, so two connects can't both take the last free
    // slot. The entry goes in before the request is sent, because the answer may arrive at once
    // and needs somewhere to go.
    std::lock_guard lk(link->pending->mu);
    if (link->pending->table.size() >= kMaxPendingRequests)
      co_return std::unexpected(Problem::failed("too many pending connections"));
    link->pending->table.emplace(req_id, std::move(tx));
  }
  // The refusal above returns before this guard exists, as it has no entry to remove. Every return
  // from here on has one.
  PendingGuard pending_guard{link->pending, req_id};
  proto::ClientMsg::Connect req;
  req.req_id = req_id;
  req.code = hs->control_code();
  if (call.resume) {
    proto::Secret16 r;
    std::copy(call.resume->begin(), call.resume->end(), r.begin());
    req.resume = r;
  }
  req.init = hs->init();
  // try_send doesn't suspend, and any result other than Ok ends the attempt. The guard then
  // removes the entry made above.
  if (link->outgoing.try_send(proto::ClientMsg{std::move(req)}) != rt::SendResult::Ok)
    co_return std::unexpected(lost_waiting());
  TLOG_CONNECT_STEP("relay_asked");
  // The answer is unwrapped in layers, and each check makes the next dereference valid: an empty
  // outer value is the timeout, an empty inner one a closed channel, and what is left holds either
  // a Problem or the grant.
  auto answer = co_await rt::with_timeout(timers.relay_answer, rx.recv());
  if (!answer) co_return std::unexpected(Problem::of(ProblemKind::ServerTimeout));
  if (!*answer) co_return std::unexpected(lost_waiting());
  if (auto* p = std::get_if<Problem>(&**answer)) co_return std::unexpected(*p);
  auto grant = std::get<proto::SessionGrant>(std::move(**answer));
  TLOG_CONNECT_STEP("relay_granted");

  // The host's control lane, then ours.
  auto lanes = register_lanes(link->lanes, grant.session_id);
  // Covers the failures between here and the hand-over to the session task: a host that never
  // shows up, a broken handshake, a lane that won't open.
  LanesGuard lanes_guard{link->lanes, grant.session_id};
  // The same two layers as for the relay's answer: no lane in time, or a lane channel that closed
  // while waiting.
  auto host_lane = co_await rt::with_timeout(timers.host_lane, lanes.control.recv());
  if (!host_lane) co_return std::unexpected(Problem::failed("the peer didn't open its lane"));
  if (!*host_lane) co_return std::unexpected(Problem::failed("the session ended"));
  auto host_control = std::move((*host_lane)->stream);
  TLOG_CONNECT_STEP("host_lane");
  // Control traffic uses two lanes, one for each direction: replies are read from host_control,
  // and what we write goes to this one.
  auto control = co_await open_lane(*link->connection, grant.session_id, LaneKind::Control, timers.open_lane);
  if (!control) co_return std::unexpected(failed(control.error()));

  // The handshake: one reply for IK, two for XX and XXpsk3.
  for (;;) {
    // With IK the first reply gives Done and nothing is written in the loop. With XX the first
    // reply leads to a finish frame, and the second reply gives Done. The timeout applies to each
    // read, not to the whole exchange.
    auto frame = co_await read_handshake_msg(*host_control, timers.handshake_read);
    if (!frame) co_return std::unexpected(failed(frame.error()));
    auto step = hs->on_reply(*frame);
    if (step.next == ControllerHandshake::Step::Next::Failed) co_return std::unexpected(*step.problem);
    if (step.next == ControllerHandshake::Step::Next::Done) break;
    if (auto st = co_await write_handshake_frame(**control, step.finish, timers.handshake_write); !st)
      co_return std::unexpected(failed(st.error()));
  }
  auto confirmation = hs->confirmation();
  if (!confirmation) co_return std::unexpected(confirmation.error());
  // Sent after Done for every pattern. The extra text gives a timeout here its own message, apart
  // from the writes in the loop.
  if (auto st = co_await write_handshake_frame(**control, *confirmation, timers.handshake_write,
                                               "the handshake confirmation writer timed out");
      !st)
    co_return std::unexpected(failed(st.error()));
  const auto& outcome = hs->outcome();
  TLOG_CONNECT_STEP("handshake_done");
  TLOG_DEBUG("tessary_link::secure", "end-to-end handshake done", log::field("pattern", outcome.pattern.value),
             log::field("negotiated", fmt::format("Negotiated {{ version: {}, features: {} }}", outcome.negotiated.version,
                                                  outcome.negotiated.features)),
             log::field("safety", outcome.safety));

  // The session's pieces.
  auto bulk = co_await open_lane(*link->connection, grant.session_id, LaneKind::Bulk, timers.open_lane);
  // The bulk lane waits for a finished handshake, so a failed one never opens it.
  if (!bulk) co_return std::unexpected(failed(bulk.error()));
  auto paths = std::make_shared<PathRegistry>(link->connection);
  auto session = std::make_shared<ControllerSession>();
  session->host_name = grant.host_name;
  if (job.base_folder) session->recordings_folder = *job.base_folder / std::string(kRecordingsFolder);
  session->queue = std::make_shared<CommandQueue>();
  // The channels made here are split: the sending end goes into the shared session, the receiving
  // end into the inputs of the session task.
  auto [clip_tx, clip_rx] = rt::channel<proto::Bytes>(kClipboardLane);
  session->clipboard = clip_tx;
  session->acks = std::make_shared<AckRing>();
  auto [files_tx, files_rx] = rt::channel<FileLaneMsg>(rt::kUnbounded);
  session->files = files_tx;
  // Without a base folder this table creates no files and sends the bytes to the console as Base64
  // chunks.
  session->downloads = std::make_shared<Downloads>(job.base_folder);
  session->recorder = std::make_shared<RecorderSlot>();
  session->sink = ConsoleSink(job.console, call.ch);
  // The flag exists only when the job brought a clipboard; its starting value is the call's
  // setting.
  if (job.clipboard) session->clipboard_sync = std::make_shared<std::atomic<bool>>(call.clipboard);
  std::optional<rt::Receiver<proto::Bytes>> mic_rx;
  // Bit 0 of the negotiated features decides: 5 (binary 101) gets a microphone queue, 4 (binary
  // 100) doesn't, and mic_rx then stays empty.
  if (outcome.negotiated.features & 1) {
    auto [mtx, mrx] = rt::channel<proto::Bytes>(kMicQueue);
    session->mic = mtx;
    mic_rx.emplace(std::move(mrx));
  }
  session->relay_session_id = grant.session_id;

  ConnectOk ok;
  // Two groups of three digits with leading zeros: 12345 gives 12 and 345, shown as "012 345".
  ok.code = fmt::format("{:03} {:03}", hs->control_code() / 1000, hs->control_code() % 1000);
  ok.host_name = grant.host_name;
  ok.host_os = grant.host_os;
  std::copy(grant.resume.begin(), grant.resume.end(), ok.resume.begin());
  ok.host_key = fingerprint_hex(outcome.host_key);
  ok.safety = outcome.safety;

  // The leading 0 is a placeholder for the sid, set under the table lock below. Braced
  // initialisers run in order, so outcome.keys is read before the two take_ calls. The moved lanes
  // and receivers must not be used here afterwards.
  SessionInputs inputs{0,
                       outcome.negotiated,
                       job.controller->core,
                       session,
                       std::move(lanes),
                       paths,
                       outcome.keys,
                       hs->take_control_sealer(),
                       hs->take_control_opener(),
                       std::move(*control),
                       std::move(*bulk),
                       std::move(host_control),
                       std::move(clip_rx),
                       std::move(files_rx),
                       std::move(mic_rx),
                       std::move(job.clipboard),
                       timers};
  inputs.endpoint = link->endpoint;
  inputs.observed = grant.observed;
  lanes_guard.table.reset();  // the session task owns the registration from here
  {
    // The task finds its entry in the table from its first step.
    std::lock_guard lk(core.table_mu);
    // fetch_add returns the old value, so a counter at 0 gives sid 1. Inputs and reply must carry
    // the same number as the table key.
    const std::uint32_t sid = core.session_counter.fetch_add(1) + 1;
    inputs.sid = sid;
    ok.sid = sid;
    session->task = std::make_shared<rt::TaskSet>(core.executor());
    // The lambda is mutable because it moves the inputs on into the task, so it can run only once.
    session->task->spawn([inputs = std::move(inputs)]() mutable { return controller_session_task(std::move(inputs)); },
                         "controller session");
    // Still under the lock taken before the spawn: code that looks up the sid under table_mu finds
    // the complete session, its task set included.
    core.sessions[sid] = session;
    TLOG_CONNECT_STEP("established");
    TLOG_INFO("tessary_link::controller", "session established", log::field("sid", sid),
              log::field("code", hs->control_code()), log::field("host", grant.host_name),
              log::field("safety", outcome.safety));
  }
  co_return ok;
}

}  // namespace

// Takes the job by value so that it outlives the reference passed on. establish_session may move
// the clipboard out of it but leaves console and id alone, and the one reply needs both.
asio::awaitable<void> connect_task(ConnectJob job) {
  auto r = co_await establish_session(job);
  if (r)
    send_console_reply(*job.console, job.id, ReplyValue{std::move(*r)});
  else
    send_console_reply(*job.console, job.id, std::move(r.error()));
}

}  // namespace tessary::link
