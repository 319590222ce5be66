#include "link/console/console.h"

#include <mutex>

namespace tessary::link {

void send_console_reply(ConsoleTx& tx, std::optional<std::uint32_t> id,
                        std::variant<ReplyValue, proto::Problem> result) {
  if (!id) return;
  tx.send_msg(ConsoleMsg::Reply{*id, std::move(result)});
}

ConsoleHooks make_console_hooks(std::shared_ptr<ConsoleTx> tx,
                                std::function<void(const proto::ServerState&)> observer) {
  struct LastState {
    std::mutex mu;
    // The connection has already queued "connecting" as its first message.
    proto::ServerState sent = proto::ServerState::connecting();
  };
  auto last = std::make_shared<LastState>();
  ConsoleHooks h;
  h.on_server_state_hook = [tx, last, observer = std::move(observer)](const proto::ServerState& s) {
    if (observer) observer(s);
    std::lock_guard lk(last->mu);
    if (last->sent == s) return;
    // A refusal ends the connection (the queue's overflow signal), so nothing is offered again.
    tx->send_msg(ConsoleMsg::Server{s});
    last->sent = s;
  };
  h.on_host_online_hook = [tx](std::uint32_t code) { tx->send_msg(ConsoleMsg::HostOnline{code}); };
  h.on_account_hook = [tx](const AccountState& a) { tx->send_msg(ConsoleMsg::Account{a}); };
  return h;
}

}  // namespace tessary::link
