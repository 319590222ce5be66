#pragma once
// The relay's bookkeeping, apart from any I/O: which host holds which control code, the
// sessions between a controller and a host, resume tokens, and who waits for an offline host.
// Connections are named by an id that the server gives them; every decision about a message
// is made here so that it can be tested without sockets.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tessary::relay {

using ConnId = std::uint64_t;
using Secret = std::array<std::uint8_t, 16>;
using Token = std::array<std::uint8_t, 16>;

// The numbers of ConnectRefusal on the wire.
enum class Refusal : std::uint32_t { NotFound = 0, RateLimited = 1, Busy = 2, Offline = 3, Revoked = 4 };

struct Peer {
  std::string name;
  std::string os;
};

struct Registered {
  std::uint32_t code = 0;
  Secret secret{};
  // A connection that held the same code before and must be closed (a host that reconnected
  // before the relay noticed its old connection was gone).
  std::optional<ConnId> replaced;
  // Controllers that were turned away because this host was offline.
  std::vector<ConnId> waiting;
};

struct Granted {
  std::uint64_t session_id = 0;
  ConnId host = 0;
  Peer host_peer;
  Token resume{};
};

struct Limits {
  std::size_t sessions_per_host = 16;
  // Connect requests a controller may make in one window; beyond that it is refused, which
  // makes guessing codes slow.
  std::size_t connects_per_window = 20;
  // Resume tokens kept per code (the oldest is forgotten, and then counts as never issued).
  std::size_t tokens_per_code = 64;
  // Codes kept for hosts that went away; beyond this the longest-gone one is forgotten.
  std::size_t offline_codes = 100000;
  std::uint64_t window_ms = 60'000;
};

class Registry {
 public:
  // Fills `out` with random bytes (the server passes the system's generator).
  using Random = std::function<void(std::uint8_t* out, std::size_t n)>;

  explicit Registry(Random random, Limits limits = {});

  // A host's Register. A saved pair whose secret matches keeps its code (with a new secret when
  // `rotate`); any other pair, or none, gets a fresh code.
  Registered register_host(ConnId conn, const Peer& hello, std::optional<std::pair<std::uint32_t, Secret>> saved,
                           bool rotate);
  // A host's Rekey: a new secret, and every resume token issued before becomes void. nullopt
  // when `conn` holds no code or `secret` isn't its current one.
  std::optional<Secret> rekey(ConnId conn, const Secret& secret);
  // A host's ReleaseCode: the code is forgotten. Returns the sessions that ended.
  std::vector<std::uint64_t> release(ConnId conn);

  // A controller's Connect. `now_ms` is a monotonic clock for the rate limit. `account`: the
  // technician account the controller signed in with, if any; the session is begun under it.
  std::variant<Granted, Refusal> connect(ConnId controller, std::uint32_t code, const std::optional<Token>& resume,
                                         std::uint64_t now_ms, std::string_view account = {});

  // A connection went away: its code goes offline (kept for its secret), its sessions end and
  // it stops waiting for hosts. Returns the sessions that ended.
  std::vector<std::uint64_t> closed(ConnId conn);
  // Ends one session (the relay stopped it); false when there was none.
  bool end_session(std::uint64_t id);

  struct Session {
    ConnId host = 0;
    ConnId controller = 0;
    std::string account;  // the controller's account, empty when it signed in with none
    std::uint64_t begun = 0;  // rises with every session begun: ids are random
  };
  std::optional<Session> session(std::uint64_t id) const;
  // The other member of session `id`, when `from` is one of its two members.
  std::optional<ConnId> other_member(std::uint64_t id, ConnId from) const;

  std::size_t session_count() const { return sessions_.size(); }
  // What a connection's sessions make it: whether it carries any, and the account of the first
  // of them that was begun under one (empty when none was).
  struct Membership {
    bool in_session = false;
    std::string account;
    friend bool operator==(const Membership&, const Membership&) = default;
  };
  Membership membership(ConnId conn) const;
  // Told whenever a connection's membership changes, as the change is made.
  using MembershipWatch = std::function<void(ConnId, const Membership&)>;
  void watch_membership(MembershipWatch watch) { watch_ = std::move(watch); }

 private:
  struct Code {
    Secret secret{};
    std::uint64_t generation = 0;  // bumped by every new secret: older resume tokens are void
    std::optional<ConnId> online;
    Peer peer;
    std::set<ConnId> waiting;  // controllers refused with Offline
    std::deque<std::pair<Token, std::uint64_t>> tokens;  // newest last, with their generation
  };
  struct Controller {
    std::vector<std::uint64_t> recent;  // times of Connect requests within the window
  };

  std::uint32_t fresh_code();
  std::uint64_t fresh_session_id();
  Secret fresh_secret();
  void end_sessions_of(ConnId conn, std::vector<std::uint64_t>& ended);
  void join(ConnId conn, std::uint64_t session);
  void leave(ConnId conn, std::uint64_t session);
  void take_offline(ConnId conn);

  Random random_;
  Limits limits_;
  std::map<std::uint32_t, Code> codes_;
  std::unordered_map<ConnId, std::uint32_t> code_of_;  // online hosts
  std::unordered_map<std::uint64_t, Session> sessions_;
  std::uint64_t sessions_begun_ = 0;
  std::unordered_map<ConnId, std::set<std::uint64_t>> sessions_of_;
  std::unordered_map<ConnId, Controller> controllers_;
  std::deque<std::uint32_t> went_offline_;  // oldest first; may name codes back online or gone
  MembershipWatch watch_;
};

}  // namespace tessary::relay
