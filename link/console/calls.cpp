/*
 * Turns a decoded console request into work on the controller engine and into at most one reply
 * made here. run_console_request splits requests into calls, which concern the connection as a
 * whole, and commands, which name a session by its sid. Commands look their session up in
 * core.sessions under core.table_mu, and many end as one message on that session's queue. Connect
 * and login are started as tasks that answer for themselves, so run_call marks them and the reply
 * here is skipped. Video acknowledgements and microphone records use the same table and lock, but
 * come in as raw numbers and bytes.
 */
#include "link/console/calls.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "link/controller/engine.h"
#include "link/controller/tasks.h"
#include "link/session/merge.h"

namespace tessary::link {

namespace {

using proto::ControllerMsg;
using proto::Problem;
using proto::ProblemKind;
using Result = std::variant<ReplyValue, Problem>;

constexpr std::string_view kNameTooLong = "the file name is too long";
constexpr std::string_view kPathTooLong = "the path is too long";

constexpr const char* kCallsLog = "tessary_link::controller";

// An Outcome has no value on success, so success becomes an empty ReplyValue and an error passes
// through unchanged.
Result from(const Outcome& o) {
  if (o) return ReplyValue{};
  return o.error();
}
Problem no_session() { return Problem::of(ProblemKind::NoSession); }

// A console that has a local clipboard but names no folder still keeps what it receives to
// itself: a fresh folder only this user can enter, not the shared temporary directory.
std::optional<std::filesystem::path> private_folder() {
  // The error_code form reports a missing temporary directory instead of throwing, which allows
  // the fallback.
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp overwrites the six X's in place, so this must be a writable string; afterwards it
  // holds the name of the folder, created with mode 0700.
  std::string templ = (tmp / "tessary-console-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    TLOG_WARN(kCallsLog, "can't make a private folder for received files: {}", std::strerror(errno));
    // The caller's base_folder stays unset, so the next connect with a clipboard tries again.
    return std::nullopt;
  }
  return std::filesystem::path(templ);
}

// Starts one connect task, or refuses it. The caller has already given up its own reply, so the
// refusal has to be sent from here under the same id.
void run_connect(ConsoleContext& ctx, std::optional<std::uint32_t> id, Call::Connect call) {
  TLOG_CONNECT_STEP("console_call");
  auto& tasks = *ctx.connect_tasks;
  // The set forgets finished tasks by itself; its size is the number still running.
  if (tasks.size() >= kMaxConnectTasks) {
    send_console_reply(*ctx.console, id, Problem::failed("too many pending connections"));
    return;
  }
  ConnectJob job{std::move(call), id, ctx.console, ctx.controller, nullptr, std::nullopt};
  if (ctx.clipboard_factory) {
    job.clipboard = ctx.clipboard_factory();
    // Made once and kept in the context, so later connects on this console share the folder.
    if (!ctx.base_folder) ctx.base_folder = private_folder();
    job.base_folder = ctx.base_folder;
  }
  // The closure owns the job and moves it into the coroutine, so the task refers to nothing on
  // this stack.
  tasks.spawn([job = std::move(job)]() mutable { return connect_task(std::move(job)); }, "connect");
}

// Replaces the account token and tells the server if there is a link. From no token: "t1" sends
// AccountToken, clearing it then sends Reserved, and clearing it again sends nothing, because had
// is false by then.
void run_set_token(ControllerCore& core, std::optional<std::string> token) {
  // Fetched before account_mu is taken, so the two steps don't nest.
  auto link = core.current_link();
  std::lock_guard lk(core.account_mu);
  // Has to be read before the next line overwrites the token.
  bool had = core.account.token.has_value();
  core.account.token = token;
  core.account.name.reset();
  core.account.error.reset();
  // Told once, after all three fields are set, so a listener doesn't see the new token beside the
  // old name or error.
  core.account.tell();
  // Without a link the new state still stands; only the message is skipped.
  if (!link || !link->outgoing) return;
  if (token)
    (void)link->outgoing.try_send(proto::ClientMsg{proto::ClientMsg::AccountToken{*token}});
  else if (had)
    (void)link->outgoing.try_send(proto::ClientMsg{proto::ClientMsg::Reserved{}});
}

// Runs a call that belongs to no session table lookup here. When replied_later comes back true,
// the returned value is only a filler that the caller drops.
Result run_call(ConsoleContext& ctx, std::optional<std::uint32_t> id, Call call, bool& replied_later) {
  auto& core = *ctx.controller->core;
  return std::visit(
      [&](auto&& c) -> Result {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Call::AppInfo>) {
          return ReplyValue{ctx.app_info};
        } else if constexpr (std::is_same_v<C, Call::Connect>) {
          // Set even if run_connect refuses, since that path replies too; otherwise the console
          // would hear twice.
          replied_later = true;
          run_connect(ctx, id, std::move(c));
          return ReplyValue{};
        } else if constexpr (std::is_same_v<C, Call::Ping>) {
          return ReplyValue{};
        } else if constexpr (std::is_same_v<C, Call::Login>) {
          replied_later = true;
          LoginJob job{std::move(c.user), std::move(c.password), id, ctx.console, ctx.controller};
          // A strand of its own keeps the coroutine's steps from overlapping. Unlike connects,
          // logins are not held in connect_tasks, so they don't count towards its limit and
          // aborting that set doesn't stop them.
          boost::asio::co_spawn(
              boost::asio::make_strand(core.executor()), [job = std::move(job)]() mutable { return login_request(std::move(job)); },
              boost::asio::detached);
          return ReplyValue{};
        } else if constexpr (std::is_same_v<C, Call::SetToken>) {
          run_set_token(core, std::move(c.token));
          return ReplyValue{};
        } else if constexpr (std::is_same_v<C, Call::Account>) {
          std::lock_guard lk(core.account_mu);
          return ReplyValue{core.account.state()};
        } else {
          // A new kind of call fails to compile here instead of being treated as Recording.
          static_assert(std::is_same_v<C, Call::Recording>);
          notify_recording(core, c.sid);
          return ReplyValue{};
        }
      },
      std::move(call.v));
}

// Starts recording a session. If a recorder is already there it stays, and the new name is
// ignored, but the console still gets the event. A failure is written to out and skips the
// notification at the end.
void run_record_on(ControllerCore& core, std::uint32_t sid, const Command::Record& r, Result& out) {
  {
    std::lock_guard lk(core.table_mu);
    auto it = core.sessions.find(sid);
    if (it == core.sessions.end()) {
      out = no_session();
      return;
    }
    auto& s = *it->second;
    if (!s.recordings_folder) {
      out = Problem::failed("recording is only available in the installed console");
      return;
    }
    {
      // Taken inside table_mu, in the same order as in run_record_off; reversing one of them could
      // deadlock.
      std::lock_guard slot(s.recorder->mu);
      if (!s.recorder->recorder) {
        std::string name = r.name ? *r.name : "Corvantis - " + s.host_name;
        // The keyframe is requested only along with a new recorder, because video can be decoded
        // only from a keyframe on.
        s.recorder->recorder = std::make_unique<Recorder>(*s.recordings_folder, sanitize_recording_name(name));
        (void)queue_controller_msg(*s.queue, ControllerMsg::RequestKeyframe{s.acks->last_forwarded()});
      }
    }
    (void)s.sink.console_send_event(SessionEvent::Recording{true, {}, std::nullopt});
  }
  // Called after the block has released table_mu.
  notify_recording(core, sid);
}

// Stops recording in two steps: the recorder is taken out under the locks, then finished without
// them, so that writing files doesn't hold up other sessions. With no recorder running, the event
// still goes out, with no files and no error.
void run_record_off(ControllerCore& core, std::uint32_t sid, Result& out) {
  std::unique_ptr<Recorder> rec;
  // Copied out because the session may leave the table once the lock is gone. It is set whenever
  // the code below is reached.
  std::optional<ConsoleSink> sink;
  {
    std::lock_guard lk(core.table_mu);
    auto it = core.sessions.find(sid);
    if (it == core.sessions.end()) {
      out = no_session();
      return;
    }
    std::lock_guard slot(it->second->recorder->mu);
    // Leaves the slot empty, so a new recording can start while this one is being finished.
    rec = std::move(it->second->recorder->recorder);
    sink = it->second->sink;
  }
  SessionEvent::Recording ev{false, {}, std::nullopt};
  if (rec) {
    // Files or the failure: the interface shows one of the two, and a recording that failed
    // to finish is reported as failed, not as files that may not play.
    auto st = rec->finish_recording_part();
    // Closed even when finishing failed; st is taken first because rec is given away here.
    auto parts = close_recorder(std::move(rec));
    if (!st) ev.error = st.error().to_string();
    else
      for (const auto& p : parts) ev.files.push_back(p.string());
  }
  (void)sink->console_send_event(std::move(ev));
}

// Runs one command and returns its reply. Branches that need the session go through with_session
// or queue, or pass core and sid to a function that does its own lookup.
Result run_command(ControllerCore& core, Command cmd) {
  const std::uint32_t sid = cmd.sid;
  // Input is stamped at dispatch, so that the queue judges its age from the click.
  const std::uint64_t t = link_clock_us();
  // Success unless a branch replaces it. So a microphone command without a microphone, or a
  // disconnect of an unknown session, still answers ok.
  Result out = ReplyValue{};
  // Runs fn with table_mu held, or sets the no-session error. on_video_ack and the recording
  // functions lock table_mu themselves, so they must not be called from inside fn.
  auto with_session = [&](auto&& fn) {
    std::lock_guard lk(core.table_mu);
    auto it = core.sessions.find(sid);
    if (it == core.sessions.end()) {
      out = no_session();
      return;
    }
    fn(*it->second);
  };
  auto queue = [&](ControllerMsg m) {
    with_session([&](ControllerSession& s) { out = from(queue_controller_msg(*s.queue, std::move(m))); });
  };
  std::visit(
      [&](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::Input>) {
          queue(ControllerMsg::Input{t, std::move(c.events)});
        } else if constexpr (std::is_same_v<C, Command::Settings>) {
          queue(ControllerMsg::Settings{proto::normalized(c.settings)});
        } else if constexpr (std::is_same_v<C, Command::Keyframe>) {
          with_session([&](ControllerSession& s) {
            out = from(queue_controller_msg(*s.queue, ControllerMsg::RequestKeyframe{s.acks->last_forwarded()}));
          });
        } else if constexpr (std::is_same_v<C, Command::Display>) {
          queue(ControllerMsg::SelectDisplay{c.index});
        } else if constexpr (std::is_same_v<C, Command::Audio>) {
          queue(ControllerMsg::Audio{c.enabled});
        } else if constexpr (std::is_same_v<C, Command::Mic>) {
          with_session([&](ControllerSession& s) {
            if (!s.mic) return;
            // on_mic_packet reads this flag, so records start or stop passing at once, without
            // waiting for the host.
            s.mic_enabled->store(c.enabled);
            out = from(queue_controller_msg(*s.queue, ControllerMsg::Mic{c.enabled}));
          });
        } else if constexpr (std::is_same_v<C, Command::Clipboard>) {
          with_session([&](ControllerSession& s) { send_clipboard_update(s.clipboard, c.text); });
        } else if constexpr (std::is_same_v<C, Command::ClipboardSync>) {
          with_session([&](ControllerSession& s) {
            if (s.clipboard_sync) s.clipboard_sync->store(c.enabled);
          });
        } else if constexpr (std::is_same_v<C, Command::Ack>) {
          out = from(on_video_ack(core, sid, c.seq));
        } else if constexpr (std::is_same_v<C, Command::Disconnect>) {
          std::shared_ptr<ControllerSession> s;
          {
            std::lock_guard lk(core.table_mu);
            auto it = core.sessions.find(sid);
            // Leaves out as success, so disconnecting twice is not an error.
            if (it == core.sessions.end()) return;
            // Taking the session out under the lock makes later commands miss it, while this
            // pointer keeps it alive for the last message.
            s = std::move(it->second);
            core.sessions.erase(it);
          }
          // The host lets go of every key and button before the session is cut.
          (void)queue_controller_msg(*s->queue, ControllerMsg::Input{t, {proto::InputEvent::ReleaseAll{}}});
          // The delay gives the queued release time to leave before the session's task is aborted.
          abort_after_delay(core.executor(), s->task, core.timers().disconnect_abort);
        } else if constexpr (std::is_same_v<C, Command::FileOpen>) {
          // The host would drop it unanswered and the upload would wait for ever: say so now.
          if (c.name.size() > proto::kMaxFileNameBytes) {
            out = Problem::failed(std::string(kNameTooLong));
            return;
          }
          out = from(queue_session_msg(core, sid, ControllerMsg::FileOpen{c.file, std::move(c.name), c.size}));
        } else if constexpr (std::is_same_v<C, Command::FileClose>) {
          out = from(queue_session_msg(core, sid, ControllerMsg::FileClose{c.file}));
        } else if constexpr (std::is_same_v<C, Command::Record>) {
          if (c.on)
            run_record_on(core, sid, c, out);
          else
            run_record_off(core, sid, out);
        } else if constexpr (std::is_same_v<C, Command::FileCancel>) {
          with_session([&](ControllerSession& s) {
            // Cancelling a download drops its entry and discards its file. An id with no download
            // here is still passed on to the host.
            if (auto d = s.downloads->take_download(c.file); d && d->file) d->file->discard();
            out = from(queue_controller_msg(*s.queue, ControllerMsg::FileCancel{c.file}));
          });
        } else if constexpr (std::is_same_v<C, Command::ListDir>) {
          // An absent path is passed on as it is; only a given one is measured, and one of exactly
          // the limit goes through.
          if (c.path && c.path->size() > proto::kMaxFilePathBytes) {
            out = Problem::failed(std::string(kPathTooLong));
            return;
          }
          queue(ControllerMsg::ListDir{std::move(c.path)});
        } else {
          static_assert(std::is_same_v<C, Command::Download>);
          if (c.path.size() > proto::kMaxFilePathBytes) {
            out = Problem::failed(std::string(kPathTooLong));
            return;
          }
          with_session([&](ControllerSession& s) {
            // Registered before the request is queued, so the entry is there when the host's
            // answer comes.
            s.downloads->expect_download(c.file);
            out = from(queue_controller_msg(*s.queue, ControllerMsg::Download{c.file, std::move(c.path)}));
          });
        }
      },
      std::move(cmd.v));
  return out;
}

}  // namespace

void run_console_request(ConsoleContext& ctx, Request req) {
  bool replied_later = false;
  Result r = std::holds_alternative<Call>(req.body)
                 ? run_call(ctx, req.id, std::get<Call>(std::move(req.body)), replied_later)
                 : run_command(*ctx.controller->core, std::get<Command>(std::move(req.body)));
  // A request without an id is run all the same, but the console hears nothing back.
  if (!replied_later) send_console_reply(*ctx.console, req.id, std::move(r));
}

// Serves both the binary input and Command::Ack. An unknown session is an error, but an unknown
// frame is not: it is logged and ignored.
Outcome on_video_ack(ControllerCore& core, std::uint32_t sid, std::uint32_t seq) {
  std::lock_guard lk(core.table_mu);
  auto it = core.sessions.find(sid);
  if (it == core.sessions.end()) return std::unexpected(no_session());
  // For latency traces: the page's worker acknowledges a frame as it takes it in.
  TLOG_TRACE(kCallsLog, "video frame acknowledged", log::field("sid", sid), log::field("seq", seq),
             log::field("mono_us", std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count()));
  // Gives the arrival time stored when the frame was forwarded. A frame older than one already
  // acknowledged is gone from the ring and gives nothing.
  auto arrival = it->second->acks->acknowledge(seq);
  if (!arrival) {
    TLOG_DEBUG(kCallsLog, "ignoring an acknowledgement for an unknown frame", log::field("sid", sid), log::field("seq", seq));
    return {};
  }
  if (it->second->ack_state) it->second->ack_state->send_video_ack(seq, *arrival);
  return {};
}

// Passes a microphone record to the session's queue. Only an unknown session is an error; a record
// that is switched off, malformed or too many is dropped with success.
Outcome on_mic_packet(ControllerCore& core, std::uint32_t sid, std::span<const std::uint8_t> record) {
  std::lock_guard lk(core.table_mu);
  auto it = core.sessions.find(sid);
  if (it == core.sessions.end()) return std::unexpected(no_session());
  auto& s = *it->second;
  if (!s.mic || !s.mic_enabled->load()) return {};
  // The size test comes first because bytes 0 and 3 are read after it. Byte 3 is a header length
  // that must be at least 24 and fit in the record: 31 in a 30-byte record is refused.
  bool ok = record.size() >= 4 && record.size() <= kMaxMicRecord && record[0] == 3 && record[3] >= 24 &&
            record[3] <= record.size();
  if (!ok) {
    TLOG_DEBUG(kCallsLog, "ignoring a malformed microphone packet", log::field("sid", sid), log::field("len", record.size()));
    return {};
  }
  // Drops the new record rather than wait while holding table_mu.
  if (s.mic->try_send(proto::Bytes(record.begin(), record.end())) == rt::SendResult::Full)
    TLOG_DEBUG(kCallsLog, "the microphone queue is full, dropping a packet", log::field("sid", sid));
  return {};
}

Outcome on_upload_chunk(ControllerCore& core, std::uint32_t sid, std::uint32_t file, std::span<const std::uint8_t> chunk) {
  // Checked before the session is looked up, so a chunk that is too large gets this error whatever
  // the sid.
  if (chunk.size() > kMaxUploadChunk) return std::unexpected(Problem::failed("file chunk too large"));
  return queue_file_chunk(core, sid, file, chunk);
}

}  // namespace tessary::link
