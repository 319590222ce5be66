/*
 * Checks which replies and server states reach the console's queue and which are held back, with a
 * recording queue in place of the real one. Each test makes its calls and then compares the
 * recorded messages. The hooks test keeps one set of hooks throughout, because the last state they
 * remember carries over from call to call.
 */
#include "link/console/console.h"

#include <gtest/gtest.h>

#include "link/console/recording_tx.h"

namespace tessary::link {
namespace {

using proto::Problem;
using proto::ProblemKind;
using proto::ServerState;

TEST(ConsoleReply, OnlyRequestsWithAnIdAreAnswered) {
  testing::RecordingConsole tx;
  send_console_reply(tx, std::nullopt, ReplyValue{});
  send_console_reply(tx, std::nullopt, Problem::of(ProblemKind::NoSession));
  EXPECT_TRUE(tx.msgs().empty());
  send_console_reply(tx, 7u, Problem::of(ProblemKind::NoSession));
  ASSERT_EQ(tx.msgs().size(), 1u);
  EXPECT_EQ(tx.msgs()[0], ConsoleMsg(ConsoleMsg::Reply{7, Problem::of(ProblemKind::NoSession)}));
}

TEST(ConsoleHooks, ServerStateQueuedOnlyOnChangeButObserverSeesEveryCall) {
  auto tx = std::make_shared<testing::RecordingConsole>();
  std::vector<ServerState> observed;
  auto hooks = make_console_hooks(tx, [&](const ServerState& s) { observed.push_back(s); });
  const auto lost = ServerState::disconnected(Problem::server_lost("reset"));
  // Six reports give three messages: both connecting ones equal the starting state, the second
  // lost repeats the first, and the last one differs from it only in its detail.
  const std::vector<ServerState> calls{ServerState::connecting(), ServerState::connecting(), ServerState::connected(),
                                       lost, lost, ServerState::disconnected(Problem::server_lost("other"))};
  for (const auto& s : calls) hooks.on_server_state_hook(s);
  EXPECT_EQ(observed, calls);
  // The connection queued "connecting" itself: the link's first report of it is no change.
  std::vector<ConsoleMsg> want{ConsoleMsg::Server{calls[2]}, ConsoleMsg::Server{calls[3]},
                               ConsoleMsg::Server{calls[5]}};
  EXPECT_EQ(tx->msgs(), want);

  // A state the queue refused still counts as sent: the refusal ends the connection.
  tx->set_full(true);
  hooks.on_server_state_hook(ServerState::connecting());
  tx->set_full(false);
  // There is room again, yet this repeat equals the remembered state and is held back.
  hooks.on_server_state_hook(ServerState::connecting());
  EXPECT_EQ(tx->msgs(), want);

  hooks.on_host_online_hook(123456);
  hooks.on_account_hook(AccountState{true, "Ana", std::nullopt});
  auto msgs = tx->msgs();
  EXPECT_EQ(msgs[msgs.size() - 2], ConsoleMsg(ConsoleMsg::HostOnline{123456}));
  EXPECT_EQ(msgs.back(), ConsoleMsg(ConsoleMsg::Account{AccountState{true, "Ana", std::nullopt}}));
}

}  // namespace
}  // namespace tessary::link
