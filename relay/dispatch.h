#pragma once
// The relay's reading of client messages: one decoded frame from one connection in, the frames
// to send and the connections to close out. No I/O here, so tests and the fuzz target drive
// it directly.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "proto/relay.h"
#include "relay/accounts.h"
#include "relay/controller_hooks.h"
#include "relay/registry.h"

namespace tessary::relay {

// Application close codes the relay uses.
inline constexpr std::uint64_t kCloseNormal = 0;      // code released, replaced by a newer connection
inline constexpr std::uint64_t kCloseProtocol = 1;    // a message that doesn't decode

struct ConnInfo {
  std::uint8_t role = 0;  // 0 host, 1 controller
  std::string name;
  std::string os;
  proto::SocketAddr observed;  // where this connection comes from, as we see it
};

struct Send {
  ConnId to = 0;
  proto::Bytes frame;
};
struct Close {
  ConnId conn = 0;
  std::uint64_t code = kCloseNormal;
  std::string reason;
};
using Action = std::variant<Send, Close>;

class Dispatcher {
 public:
  explicit Dispatcher(Registry::Random random, Limits limits = {});

  // Technician accounts; with `require_login` a controller must sign in before Connect.
  void set_accounts(std::optional<Accounts> accounts, bool require_login);
  void set_hooks(ControllerHooks hooks) { hooks_ = hooks; }

  // A connection whose hello was answered.
  void hello(ConnId conn, ConnInfo info);
  // One frame body from `conn`'s control stream. `now_ms`: a monotonic clock.
  std::vector<Action> frame(ConnId conn, proto::ByteView body, std::uint64_t now_ms);
  // `conn` is gone; returns the sessions that ended with it.
  std::vector<std::uint64_t> closed(ConnId conn);

  // Where a lane or datagram of session `id` from `from` goes; nullopt for a stranger.
  std::optional<ConnId> route(std::uint64_t id, ConnId from) const { return registry_.other_member(id, from); }
  const Registry& registry() const { return registry_; }
  bool end_session(std::uint64_t id) { return registry_.end_session(id); }
  void watch_membership(Registry::MembershipWatch watch) { registry_.watch_membership(std::move(watch)); }

 private:
  void on(ConnId conn, const proto::ClientMsg::Register& m, std::vector<Action>& out);
  void on(ConnId conn, const proto::ClientMsg::Connect& m, std::uint64_t now_ms, std::vector<Action>& out);

  void on_account(ConnId conn, const std::variant<SignedIn, proto::LoginRefusal>& r, std::vector<Action>& out);

  Registry registry_;
  std::unordered_map<ConnId, ConnInfo> conns_;
  std::optional<Accounts> accounts_;
  bool require_login_ = false;
  std::unordered_map<ConnId, std::string> signed_in_;  // the account each signed in with
  ControllerHooks hooks_;
};

}  // namespace tessary::relay
