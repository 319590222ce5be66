#include "link/host/runner.h"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/utf8.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/tasks.h"
#include "base/rt/timeout.h"
#include "link/host/session.h"
#include "link/session/lane_table.h"
#include "link/transport/stream_io.h"
#include "proto/frame.h"

namespace tessary::link::host {

namespace {

constexpr const char* kRunnerLog = "tessary_link::host::runner";
constexpr std::size_t kServerMessages = 16;
using Failure = std::unexpected<ConnectFailure>;

Failure run_error(Error e) { return Failure(ConnectFailure{std::move(e), std::nullopt}); }

// Reads the relay's messages into `tx` until the control stream ends or breaks.
asio::awaitable<void> read_server_messages(std::unique_ptr<quic::RecvStream> rx, rt::Sender<proto::ServerMsg> tx) {
  for (;;) {
    auto f = co_await read_frame(*rx, proto::kRelayFrameMax);
    if (!f || !*f) break;
    auto msg = proto::decode_server_msg(**f);
    if (!msg) {
      if (proto::is_newer_variant(**f, msg.error())) {
        TLOG_DEBUG("tessary_link::wire", "skipping a message from a newer version",
                   log::field("variant", msg.error().variant), log::field("len", (*f)->size()));
        continue;
      }
      break;
    }
    if (!co_await tx.send(std::move(*msg))) break;
  }
}

std::string close_text(const quic::QuicError& e) { return e.to_string(); }

class Run {
 public:
  Run(RunnerInputs& in, asio::any_io_executor ex)
      : in_(in), ex_(ex), sessions_(std::make_shared<rt::TaskSet>(ex)), side_(std::make_shared<rt::TaskSet>(ex)) {}
  ~Run() { stop(); }

  asio::awaitable<std::expected<void, ConnectFailure>> run();
  // Ends the run's sessions and side tasks and waits for them (bounded), so that nothing they
  // use is released under them and no runtime goes away with one still pending.
  asio::awaitable<void> finish() {
    stop();
    (void)co_await rt::with_timeout(in_.timings.sessions_end, sessions_->wait());
    (void)co_await rt::with_timeout(in_.timings.sessions_end, side_->wait());
  }

 private:
  asio::awaitable<void> apply_control_code(bool changed);
  // Callers pass a named message: g++ 12 can destroy a temporary made inside a co_await's
  // operand twice.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): callers await it at once with a named message
  asio::awaitable<Status> write(const proto::ClientMsg& m) {
    auto frame = proto::encode_client_msg(m);
    auto w = co_await rc_.send->write(frame);
    if (!w) co_return std::unexpected(w.error().to_error());
    co_return Status{};
  }
  asio::awaitable<std::expected<void, ConnectFailure>> wait_registered(rt::Receiver<proto::ServerMsg>& msgs);
  asio::awaitable<std::expected<void, ConnectFailure>> new_code();
  void start_session(proto::ServerMsg::Incoming in);
  void stop() {
    // A run that ends for any reason: sessions see the watch let go, then are aborted (no Bye).
    kick_->modify([](Kick& k) { k.closed = true; });
    sessions_->abort_all();
    side_->abort_all();
  }

  RunnerInputs& in_;
  asio::any_io_executor ex_;
  RelayConnection rc_;
  std::shared_ptr<LaneTable> lanes_;
  std::optional<LaneDispatch> dispatch_;
  std::shared_ptr<rt::TaskSet> sessions_;
  std::shared_ptr<rt::TaskSet> side_;  // the server reader, the direct-path acceptor
  std::shared_ptr<DirectHost> direct_;  // none: this run has no direct paths
  std::shared_ptr<KickWatch> kick_ = std::make_shared<KickWatch>();
  rt::Sender<std::uint64_t> ended_tx_;
  std::uint32_t code_ = 0;
  bool rekey_again_ = false;
};

asio::awaitable<void> Run::apply_control_code(bool changed) {
  if (changed) {
    auto code = in_.slot->code;
    auto saved = co_await rt::blocking([store = in_.store, code] { return store->save_control_code(code); });
    if (!saved) TLOG_WARN(kRunnerLog, "can't save the control code: {}", saved.error().to_string());
  }
  in_.status->set_code(code_);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by run(), which owns `msgs`
asio::awaitable<std::expected<void, ConnectFailure>> Run::wait_registered(rt::Receiver<proto::ServerMsg>& msgs) {
  auto first = co_await rt::with_timeout(in_.timings.registration, msgs.recv());
  if (!first) co_return run_error(Error("registration timed out"));
  if (!*first) {
    auto reason = co_await rt::with_timeout(in_.timings.close_reason, rc_.connection->closed());
    if (!reason) co_return run_error(Error("the server closed the control stream before registering"));
    if (reason->kind == quic::ErrorKind::application) {
      co_return run_error(Error(fmt::format("the server refused to register: {}", sanitize_utf8(reason->reason))));
    }
    co_return run_error(Error(fmt::format("the server closed the connection before registering: {}", close_text(*reason))));
  }
  auto* reg = std::get_if<proto::ServerMsg::Registered>(&(*first)->v);
  if (!reg) co_return run_error(Error(fmt::format("registration failed: {}", proto::debug_string(**first))));

  auto& slot = *in_.slot;
  if (slot.code && slot.code->code != reg->code) {
    TLOG_INFO(kRunnerLog, "the previous control code isn't available anymore, got a new one");
  }
  bool changed = !slot.code || slot.code->code != reg->code || slot.code->secret != reg->secret;
  if (slot.rekey_pending) {
    TLOG_INFO(kRunnerLog, "the server changed this host's secret while registering", log::field("code", reg->code));
  }
  slot.rekey_pending = false;
  slot.code = proto::SavedCode{reg->code, reg->secret};
  code_ = reg->code;
  co_await apply_control_code(changed);
  TLOG_INFO(kRunnerLog, "host connected to the server", log::field("code", code_));
  in_.status->publish_server_state(proto::ServerState::connected());
  co_return std::expected<void, ConnectFailure>{};
}

void Run::start_session(proto::ServerMsg::Incoming inc) {
  TLOG_CONNECT_STEP("host_incoming");
  TLOG_INFO(kRunnerLog, "controller wants to connect", log::field("session_id", inc.session_id),
            log::field("name", inc.peer.name), log::field("ip", inc.peer.ip.to_string()));
  SessionInputs s;
  s.gate = in_.gate;
  s.status = in_.status;
  s.desktop = in_.desktop;
  s.files = in_.files;
  s.session_id = inc.session_id;
  s.peer = std::move(inc.peer);
  s.init = std::move(inc.init);
  s.relay = rc_.connection;
  if (direct_) {
    s.direct = direct_;
    s.observed = inc.observed;
  }
  s.lanes = lanes_;
  s.kick = kick_;
  s.kick_seen = kick_->version();
  s.approvals = in_.approvals;
  s.control_code = code_;
  s.timings = in_.timings;
  sessions_->spawn(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends
      [s = std::move(s), tx = ended_tx_]() mutable -> asio::awaitable<void> {
        std::uint64_t id = co_await run_host_session(std::move(s));
        (void)tx.try_send(id);
      },
      "host session");
}

asio::awaitable<std::expected<void, ConnectFailure>> Run::new_code() {
  TLOG_INFO(kRunnerLog, "command from the local user", log::field("cmd", "NewCode"));
  // The reset writes the configuration file: keep it off the runtime's threads.
  auto reset = co_await rt::blocking([gate = in_.gate] { return gate->reset_for_new_code(); });
  if (!reset) {
    TLOG_WARN(kRunnerLog, "can't save the paired controllers: {}", reset.error().to_string());
  } else {
    if (!reset->paired) TLOG_WARN(kRunnerLog, "can't save the paired controllers: {}", reset->paired.error().to_string());
    if (!reset->code) TLOG_WARN(kRunnerLog, "can't save the pairing code: {}", reset->code.error().to_string());
  }
  kick_->modify([](Kick& k) { k.reason = proto::ByeReason::CodeChanged; });
  // Sessions get a moment to send their Bye; what they return no longer matters.
  if (sessions_->size() > 0) (void)co_await rt::with_timeout(in_.timings.new_code_byes, sessions_->wait());
  const proto::ClientMsg release{proto::ClientMsg::ReleaseCode{}};
  if (co_await write(release)) {
    (void)rc_.send->finish();
    (void)co_await rt::with_timeout(in_.timings.new_code_close, rc_.connection->closed());
  }
  in_.slot->code.reset();
  auto saved = co_await rt::blocking([store = in_.store] { return store->save_control_code(std::nullopt); });
  if (!saved) TLOG_WARN(kRunnerLog, "can't save the control code: {}", saved.error().to_string());
  rc_.connection->close(0, "new code");
  co_return std::expected<void, ConnectFailure>{};
}

asio::awaitable<std::expected<void, ConnectFailure>> Run::run() {
  auto& slot = *in_.slot;
  proto::ClientMsg::Register reg{slot.code, in_.has_config_path, slot.rekey_pending && slot.code.has_value()};
  auto mismatch = std::make_shared<std::atomic<bool>>(false);
  auto connected = co_await in_.connect(proto::encode_client_msg(proto::ClientMsg{reg}), mismatch);
  if (!connected) {
    ConnectFailure f = std::move(connected.error());
    f.problem = connect_problem(f, mismatch->load());
    co_return Failure(std::move(f));
  }
  rc_ = std::move(*connected);

  auto [msg_tx, msg_rx] = rt::channel<proto::ServerMsg>(kServerMessages);
  side_->spawn(read_server_messages(std::move(rc_.recv), std::move(msg_tx)), "server reader");
  if (auto r = co_await wait_registered(msg_rx); !r) co_return r;

  dispatch_.emplace(spawn_lane_dispatch(rc_.connection, ex_));
  lanes_ = dispatch_->table();
  if (auto d = make_direct_host(rc_.endpoint, rc_.connection, in_.direct)) {
    direct_ = std::move(*d);
    side_->spawn(accept_direct(direct_), "direct acceptor");
  } else {
    TLOG_WARN(kRunnerLog, "direct paths are unavailable: {}", d.error().to_string());
  }
  auto [ended_tx, ended_rx] = rt::channel<std::uint64_t>(rt::kUnbounded);
  ended_tx_ = std::move(ended_tx);

  rt::Select sel;
  const auto src_msg = sel.add_receiver(msg_rx);
  const auto src_ended = sel.add_receiver(ended_rx);
  const auto src_cmd = sel.add_receiver(*in_.commands);
  const auto src_closed = sel.add<quic::QuicError>([&] { return rc_.connection->closed(); });
  (void)src_ended;
  for (;;) {
    std::size_t i = co_await sel.next();
    if (i == src_msg) {
      auto m = sel.take<std::optional<proto::ServerMsg>>(i);
      if (!m) {
        if (auto reason = rc_.connection->close_reason()) co_return run_error(reason->to_error());
        co_return run_error(Error("the server closed the control stream"));
      }
      if (auto* inc = std::get_if<proto::ServerMsg::Incoming>(&m->v)) {
        start_session(std::move(*inc));
      } else if (auto* rk = std::get_if<proto::ServerMsg::Rekeyed>(&m->v)) {
        slot.code = proto::SavedCode{code_, rk->secret};
        co_await apply_control_code(true);
        slot.rekey_pending = rekey_again_;
        rekey_again_ = false;
        if (slot.rekey_pending) {
          const proto::ClientMsg again{proto::ClientMsg::Rekey{rk->secret}};
          if (auto w = co_await write(again); !w) {
            co_return run_error(std::move(w.error()));
          }
        }
        TLOG_INFO(kRunnerLog, "the server changed this host's secret, old reconnect tokens are void",
                  log::field("code", code_));
      } else {
        TLOG_WARN(kRunnerLog, "ignoring server message: {}", proto::debug_string(*m));
      }
    } else if (i == src_ended) {
      auto id = sel.take<std::optional<std::uint64_t>>(i);
      if (id) in_.status->remove_controller(*id);
    } else if (i == src_cmd) {
      auto cmd = sel.take<std::optional<HostCommand>>(i);
      if (!cmd) {
        sel.set_active(src_cmd, false);  // nobody can command any more; the run goes on
        continue;
      }
      if (*cmd == HostCommand::NewCode) {
        // Requests that waited behind this one are this one: a new code ends every session and
        // changes the secret, which is all a further new code or a disconnect would do. A flood
        // of requests then costs one more change at most, not one per request.
        // So are those that came while it was being made.
        std::size_t merged = 0;
        while (in_.commands->try_recv()) ++merged;
        auto changed = co_await new_code();
        while (in_.commands->try_recv()) ++merged;
        if (merged > 0) TLOG_DEBUG(kRunnerLog, "merged queued commands into the new code", log::field("n", merged));
        co_return changed;
      }
      TLOG_INFO(kRunnerLog, "command from the local user", log::field("cmd", "KickAll"));
      if (slot.rekey_pending) {
        rekey_again_ = true;
      } else if (slot.code) {
        slot.rekey_pending = true;
        const proto::ClientMsg rekey{proto::ClientMsg::Rekey{slot.code->secret}};
        if (auto w = co_await write(rekey); !w) {
          co_return run_error(std::move(w.error()));
        }
      }
      kick_->modify([](Kick& k) { k.reason = proto::ByeReason::Kicked; });
    } else if (i == src_closed) {
      co_return run_error(sel.take<quic::QuicError>(i).to_error());
    }
  }
}

}  // namespace

RelayConnect relay_connect(RelaySettings settings) {
  // The connect holds the settings by reference: each call keeps its own share alive.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the runner inputs keep the function for every run; each call copies the settings
  return [settings = std::make_shared<const RelaySettings>(std::move(settings))](
             proto::Bytes first, std::shared_ptr<std::atomic<bool>> mismatch)
             -> asio::awaitable<std::expected<RelayConnection, ConnectFailure>> {
    auto keep = settings;
    co_return co_await connect_server(Role::Host, *keep, std::move(mismatch), std::move(first));
  };
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the reconnect loop owns `in` across runs and awaits each run
asio::awaitable<std::expected<void, ConnectFailure>> host_main_loop(RunnerInputs& in) {
  Run run(in, co_await asio::this_coro::executor);
  std::optional<std::expected<void, ConnectFailure>> result;
  std::exception_ptr aborted;
  try {
    result = co_await run.run();
  } catch (...) {
    aborted = std::current_exception();
  }
  // Aborted from outside: the sessions are still waited for, then the abort goes on.
  if (aborted) co_await asio::this_coro::reset_cancellation_state();
  co_await run.finish();
  if (aborted) std::rethrow_exception(aborted);
  co_return std::move(*result);
}

}  // namespace tessary::link::host
