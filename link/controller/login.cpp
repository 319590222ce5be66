/*
 * Sends one login over the current server link and gives the console job one reply on whichever
 * path it ends. The answer's one-shot sender is parked in the shared account state before the
 * message goes out, so a quick answer already finds it there.
 */
#include <boost/asio/co_spawn.hpp>

#include "base/rt/timeout.h"
#include "link/controller/engine.h"
#include "link/controller/tasks.h"

namespace tessary::link {

using proto::Problem;
using proto::ProblemKind;

boost::asio::awaitable<void> login_request(LoginJob job) {
  auto& core = *job.controller->core;
  auto closed = [] { return Problem::server_lost("the connection closed while waiting for the answer"); };
  auto reply = [&](std::variant<ReplyValue, Problem> r) { send_console_reply(*job.console, job.id, std::move(r)); };

  auto link = core.current_link();
  if (!link) {
    reply(Problem::of(ProblemKind::NotConnected));
    co_return;
  }
  auto [tx, rx] = rt::OneShot<LoginAnswer>();
  {
    // An older login still waiting sees its channel close: only the newest is answered.
    std::lock_guard lk(core.account_mu);
    core.account.pending_login.emplace(std::move(tx));
  }
  if (link->outgoing.try_send(proto::ClientMsg{proto::ClientMsg::Login{job.user, job.password}}) !=
      rt::SendResult::Ok) {
    reply(closed());
    co_return;
  }
  // Nothing below uses the link, so it is let go here rather than held through the wait.
  link.reset();
  auto got = co_await rt::with_timeout(core.timers().login_answer, rx.recv());
  // Empty outside means the timer ran out; empty inside means the sender went away without
  // answering.
  if (!got) {
    reply(Problem::of(ProblemKind::ServerTimeout));
  } else if (!*got) {
    reply(closed());
  } else if (auto* ok = std::get_if<LoginOk>(&**got)) {
    reply(ReplyValue{std::move(*ok)});
  } else {
    reply(std::get<Problem>(std::move(**got)));
  }
}

}  // namespace tessary::link
