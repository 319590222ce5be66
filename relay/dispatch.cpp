/*
 * Turns control messages from connections into lists of sends and closes, which the caller carries
 * out in order. A connection has to be announced through hello before its frames count, and closed
 * forgets it again. In between, frame decodes a body, lets the hooks hold it back, and routes it
 * by type to the registry or the accounts. A successful sign-in is remembered per connection, and
 * Connect later reads it both to admit the caller and to name the account the session is held
 * under.
 */
#include "relay/dispatch.h"

#include "base/log.h"

namespace tessary::relay {
namespace {

constexpr const char* kDispatchLog = "tessary_relay::dispatch";

template <class M>
void send(std::vector<Action>& out, ConnId to, M m) {
  out.push_back(Send{to, proto::encode_server_msg(proto::ServerMsg{std::move(m)})});
}

}  // namespace

Dispatcher::Dispatcher(Registry::Random random, Limits limits) : registry_(std::move(random), limits) {}

// A second call for the same connection replaces its info but leaves any sign-in as it was.
void Dispatcher::hello(ConnId conn, ConnInfo info) { conns_[conn] = std::move(info); }

void Dispatcher::set_accounts(std::optional<Accounts> accounts, bool require_login) {
  accounts_ = std::move(accounts);
  require_login_ = require_login;
}

// Only success writes signed_in_, so a refusal leaves an earlier sign-in on the same connection
// standing. Token and password sign-ins both end here and get the same form of answer.
void Dispatcher::on_account(ConnId conn, const std::variant<SignedIn, proto::LoginRefusal>& r, std::vector<Action>& out) {
  proto::ServerMsg::Account a;
  if (auto* ok = std::get_if<SignedIn>(&r)) {
    a.name = ok->name;
    a.token = ok->token;
    signed_in_[conn] = ok->user;
  } else {
    a.error = std::get<proto::LoginRefusal>(r);
  }
  send(out, conn, std::move(a));
}

std::vector<Action> Dispatcher::frame(ConnId conn, proto::ByteView body, std::uint64_t now_ms) {
  std::vector<Action> out;
  // Frames before hello or after closed produce no actions. The conns_.at lookup in the Login
  // branch relies on this check.
  if (!conns_.contains(conn)) return out;
  auto msg = proto::decode_client_msg(body);
  if (!msg) {
    // An unknown newer message also fails to decode, so this test has to come before the close
    // below; otherwise newer clients would be disconnected instead of having one message skipped.
    if (proto::is_newer_variant(body, msg.error())) {
      TLOG_DEBUG(kDispatchLog, "skipping a message from a newer client", log::field("conn", conn));
      return out;
    }
    std::string why = msg.error().to_string();
    TLOG_INFO(kDispatchLog, "closing a connection that sent a malformed message: {}", why, log::field("conn", conn));
    out.push_back(Close{conn, kCloseProtocol, "malformed message"});
    return out;
  }
  // Comes after decoding, so a malformed body still closes the connection. A withheld message has
  // no effect at all: a withheld Login signs nobody in.
  if (hooks_.withholds(*msg)) return out;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, proto::ClientMsg::Register>) {
          on(conn, m, out);
        } else if constexpr (std::is_same_v<T, proto::ClientMsg::Connect>) {
          on(conn, m, now_ms, out);
        } else if constexpr (std::is_same_v<T, proto::ClientMsg::Rekey>) {
          if (auto fresh = registry_.rekey(conn, m.secret)) {
            send(out, conn, proto::ServerMsg::Rekeyed{*fresh});
          } else {
            // The client gets no answer to a wrong secret, and the connection stays open.
            TLOG_INFO(kDispatchLog, "refusing a rekey with the wrong secret", log::field("conn", conn));
          }
        } else if constexpr (std::is_same_v<T, proto::ClientMsg::ReleaseCode>) {
          registry_.release(conn);
          out.push_back(Close{conn, kCloseNormal, "code released"});
        } else if constexpr (std::is_same_v<T, proto::ClientMsg::Login>) {
          if (!accounts_) {
            // No technician accounts: an answer without name or refusal.
            send(out, conn, proto::ServerMsg::Account{});
          } else {
            on_account(conn, accounts_->login(m.user, m.password, conns_.at(conn).observed.ip, now_ms), out);
          }
        } else if constexpr (std::is_same_v<T, proto::ClientMsg::AccountToken>) {
          if (!accounts_)
            send(out, conn, proto::ServerMsg::Account{});
          else
            on_account(conn, accounts_->token(m.token), out);
        } else if constexpr (std::is_same_v<T, proto::ClientMsg::RecordingNotice>) {
          TLOG_INFO(kDispatchLog, "a controller records its session", log::field("conn", conn),
                    log::field("session_id", m.session_id));
        } else {
          // Reserved (the console withdrew its token): no answer.
        }
      },
      msg->v);
  return out;
}

void Dispatcher::on(ConnId conn, const proto::ClientMsg::Register& m, std::vector<Action>& out) {
  const ConnInfo& info = conns_[conn];
  std::optional<std::pair<std::uint32_t, Secret>> saved;
  if (m.saved) saved = std::pair{m.saved->code, m.saved->secret};
  // Rotation is passed on only along with a saved code; a rotate flag alone counts as false.
  auto r = registry_.register_host(conn, {info.name, info.os}, saved, m.rotate && m.saved);
  send(out, conn, proto::ServerMsg::Registered{r.code, r.secret});
  if (r.replaced) out.push_back(Close{*r.replaced, kCloseNormal, "replaced by a newer connection"});
  // Controllers waiting for this host hear of it last, after the host has its code and any older
  // connection has been told to close.
  for (ConnId c : r.waiting) send(out, c, proto::ServerMsg::HostOnline{r.code});
}

void Dispatcher::on(ConnId conn, const proto::ClientMsg::Connect& m, std::uint64_t now_ms, std::vector<Action>& out) {
  auto account = signed_in_.find(conn);
  // With login required, a connection that never signed in is refused before the registry sees the
  // attempt. Without it, the same connection goes on with an empty account name.
  if (require_login_ && account == signed_in_.end()) {
    proto::ServerMsg::ConnectResult refused;
    refused.req_id = m.req_id;
    refused.error = proto::ConnectRefusal(proto::ConnectRefusal::LoginRequired);
    send(out, conn, std::move(refused));
    return;
  }
  std::optional<Token> resume;
  if (m.resume) resume = *m.resume;
  // A session a signed-in technician begins is held under its account (relay/request_budget.h).
  auto result = registry_.connect(conn, m.code, resume, now_ms,
                                  account == signed_in_.end() ? std::string_view{} : std::string_view(account->second));
  proto::ServerMsg::ConnectResult reply;
  reply.req_id = m.req_id;
  if (auto* refusal = std::get_if<Refusal>(&result)) {
    // The number is carried over unchanged, so Refusal and proto::ConnectRefusal must keep
    // matching values.
    reply.error = proto::ConnectRefusal{static_cast<std::uint32_t>(*refusal)};
    send(out, conn, std::move(reply));
    return;
  }
  const auto& g = std::get<Granted>(result);
  const ConnInfo& controller = conns_[conn];
  const ConnInfo& host = conns_[g.host];
  proto::SessionGrant grant;
  grant.session_id = g.session_id;
  grant.host_name = g.host_peer.name;
  grant.host_os = g.host_peer.os;
  grant.resume = g.resume;
  grant.observed = controller.observed;
  reply.grant = std::move(grant);
  send(out, conn, std::move(reply));

  // One grant yields two messages under the same session_id: the controller's result first, then
  // this notice to the host. Each side's observed field holds its own address as the relay saw it,
  // while the host learns the controller's IP through peer.
  proto::ServerMsg::Incoming incoming;
  incoming.session_id = g.session_id;
  incoming.peer = {controller.name, controller.observed.ip};
  incoming.observed = host.observed;
  incoming.init = m.init;
  send(out, g.host, std::move(incoming));
}

// Dropping the conns_ entry makes frame ignore whatever still arrives from this connection.
std::vector<std::uint64_t> Dispatcher::closed(ConnId conn) {
  conns_.erase(conn);
  signed_in_.erase(conn);
  return registry_.closed(conn);
}

}  // namespace tessary::relay
