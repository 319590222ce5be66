/*
 * Keeps the controller joined to the relay until its task is aborted. Each turn of the loop
 * connects, publishes the link in core->link for other tasks, then races the connection's close,
 * the writer and the reader. Requests enter through the published queue and leave by the writer;
 * answers arrive through the reader and go to waiting callers in the pending table or into the
 * account state. When the race ends, the link is withdrawn, the waiting callers are let go, and
 * the loop sleeps out the back-off.
 */
#include "link/controller/server_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "link/session/lane_table.h"
#include "link/transport/stream_io.h"

namespace tessary::link {

namespace {

using proto::Problem;
using proto::ProblemKind;
using proto::ServerMsg;

constexpr const char* kServerLinkLog = "tessary_link::controller";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Rethrown so that an abort unwinds run_server_link; swallowed, it would only cut the wait short
  // and start another attempt.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a branch of the link's ||, on the link task whose frame holds the connection and the channel
asio::awaitable<Status> write_outgoing(quic::SendStream& tx, rt::Receiver<proto::ClientMsg>& rx) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) co_return Status{};
    auto frame = proto::encode_client_msg(*m);
    if (auto st = co_await tx.write(frame); !st) co_return fail(st.error().to_string());
  }
}

}  // namespace

void handle_server_msg(ControllerCore& core, PendingRequests& pending, ServerMsg msg) {
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ServerMsg::ConnectResult>) {
          std::optional<rt::OneShotSender<ConnectAnswer>> tx;
          {
            // The sender is taken out under the lock, which gives each request one answer at most,
            // and used after the lock is released. An id with no entry, such as one whose caller
            // timed out, is dropped.
            std::lock_guard lk(pending.mu);
            auto it = pending.table.find(m.req_id);
            if (it == pending.table.end()) return;
            tx = std::move(it->second);
            pending.table.erase(it);
          }
          if (m.grant)
            tx->send(ConnectAnswer{std::move(*m.grant)});
          else
            tx->send(ConnectAnswer{proto::connect_refusal_problem(m.error)});
        } else if constexpr (std::is_same_v<M, ServerMsg::HostOnline>) {
          TLOG_INFO(kServerLinkLog, "a host we were waiting for is back", log::field("code", m.code));
          if (core.hooks().on_host_online_hook) core.hooks().on_host_online_hook(m.code);
        } else if constexpr (std::is_same_v<M, ServerMsg::Account>) {
          std::lock_guard lk(core.account_mu);
          auto& acc = core.account;
          auto problem = proto::login_refusal_problem(m.error);
          if (acc.pending_login) {
            auto tx = std::move(*acc.pending_login);
            // Cleared before the answer goes out, so a later account message finds no login to
            // answer and only updates the account.
            acc.pending_login.reset();
            if (m.name && m.token)
              tx.send(LoginAnswer{LoginOk{*m.token, *m.name}});
            else
              tx.send(LoginAnswer{problem ? *problem : Problem::of(ProblemKind::BadCredentials)});
          }
          if (m.token) acc.token = m.token;
          // Comes after the token is stored, so these two refusals win and the dropped token isn't
          // presented on the next connect.
          if (m.error && (m.error->value == proto::LoginRefusal::Blocked ||
                          m.error->value == proto::LoginRefusal::InvalidToken))
            acc.token.reset();
          // While a token is held, a message with neither name nor error leaves the known name and
          // error standing and tells nobody.
          if (!m.name && !m.error && acc.token) return;
          TLOG_INFO(kServerLinkLog, "technician account", log::field("name", m.name.value_or("")),
                    log::field("error", problem ? problem->to_string() : std::string()));
          acc.name = m.name;
          acc.error = problem;
          acc.tell();
        } else {
          TLOG_WARN(kServerLinkLog, "ignoring server message: {}", proto::debug_string(ServerMsg{std::move(m)}));
        }
      },
      std::move(msg.v));
}

// A branch of the link's ||, on the link task whose frame holds the stream and the core.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<Status> server_message_loop(quic::RecvStream& rx, std::shared_ptr<PendingRequests> pending,
                                            ControllerCore& core) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  for (;;) {
    // The limit applies to the body: 65,536 bytes pass, 65,537 fail the link. An empty result
    // without an error is the stream's orderly end.
    auto got = co_await read_frame(rx, kServerFrameMax);
    if (!got) co_return fail(got.error().to_error());
    if (!*got) co_return Status{};
    const auto& body = **got;
    auto msg = proto::decode_server_msg(body);
    if (!msg) {
      // An unknown variant can be skipped because its frame has been read whole; any other
      // decoding error ends the connection.
      if (proto::is_newer_variant(body, msg.error())) {
        TLOG_DEBUG("tessary_link::wire", "skipping a message from a newer version",
                   log::field("variant", msg.error().variant), log::field("len", body.size()));
        continue;
      }
      co_return fail(msg.error().to_string());
    }
    handle_server_msg(core, *pending, std::move(*msg));
  }
}

asio::awaitable<void> run_server_link(std::shared_ptr<ControllerCore> core,
                                      std::function<void(const proto::ServerState&)> on_state,
                                      ServerLinkOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Lives outside the loop so that the back-off carries over from one attempt to the next.
  Reconnect reconnect(options.jitter, options.backoff);
  auto tell = [&](const proto::ServerState& s) {
    if (on_state) on_state(s);
  };
  for (;;) {
    tell(proto::ServerState::connecting());
    const auto start = std::chrono::steady_clock::now();
    auto mismatch = std::make_shared<std::atomic<bool>>(false);
    auto conn = co_await connect_server(Role::Controller, core->relay(), mismatch, {}, options.relay);
    Problem problem = Problem::server_lost("");
    if (!conn) {
      problem = connect_problem(conn.error(), mismatch->load());
    } else {
      auto [out_tx, out_rx] = rt::channel<proto::ClientMsg>(kClientQueue);
      auto pending = std::make_shared<PendingRequests>();
      auto dispatch = spawn_lane_dispatch(conn->connection, core->executor());
      {
        // Published before the connected state is told, so a listener that reacts with a request
        // finds the link.
        std::lock_guard lk(core->link_mu);
        core->link = ServerLink{conn->connection, conn->endpoint, dispatch.table(), out_tx, pending};
      }
      out_tx.reset();  // the slot's copy keeps the queue open
      tell(proto::ServerState::connected());
      TLOG_INFO(kServerLinkLog, "controller connected to the server");
      const bool required = conn->login_required;
      {
        // Lock order is account_mu, then link_mu; code that needs both must keep to it or risk a
        // deadlock.
        std::lock_guard acc(core->account_mu);
        if (core->account.required != required) {
          core->account.required = required;
          core->account.tell();
        }
        if (required && core->account.token) {
          std::lock_guard lk(core->link_mu);
          if (core->link)
            (void)core->link->outgoing.try_send(proto::ClientMsg{proto::ClientMsg::AccountToken{*core->account.token}});
        }
      }
      auto connection = conn->connection;
      // The first branch to return wins and || cancels the others. Failures come back as values,
      // since a branch that throws doesn't win an Asio ||. The index tests below depend on this
      // order of operands.
      auto result = co_await (connection->closed() || write_outgoing(*conn->send, out_rx) ||
                              server_message_loop(*conn->recv, pending, *core));
      Status ended;
      if (result.index() == 0)
        ended = fail(std::get<0>(result).to_string());
      else if (result.index() == 1)
        ended = std::get<1>(result);
      else
        ended = std::get<2>(result);
      // An orderly end is still a lost link; from here on `ended` holds an error, which the next
      // line reads.
      if (ended) ended = fail("the server closed the control stream");
      problem = Problem::server_lost(ended.error().to_string());
      std::optional<ServerLink> link;
      {
        std::lock_guard lk(core->link_mu);
        link.swap(core->link);
      }
      if (link) {
        std::lock_guard lk(link->pending->mu);
        link->pending->table.clear();  // every waiting connect sees its channel close
      }
      connection->close(0, "");
    }
    TLOG_WARN("tessary_link::net", "{} disconnected from the server: {}", "controller", problem.to_string());
    auto wait = reconnect.failed(std::chrono::steady_clock::now() - start, problem);
    tell(proto::ServerState::disconnected(problem));
    co_await sleep_for(wait);
  }
}

void start_server_link(ControllerHandle& handle, std::function<void(const proto::ServerState&)> on_state,
                       ServerLinkOptions options) {
  handle.link_task = std::make_shared<rt::TaskSet>(handle.core->executor());
  handle.link_task->spawn(
      [core = handle.core, on_state = std::move(on_state), options = std::move(options)]() mutable {
        // The coroutine takes its arguments by value, so they live in its own frame and don't
        // depend on this lambda's captures.
        return run_server_link(core, std::move(on_state), std::move(options));
      },
      "server link");
}

}  // namespace tessary::link
