#pragma once
// How many requests the relay reads from each client. An honest client asks a handful per
// session (a registration, a connect, a sign-in): past a generous budget a connection is closed,
// and an address whose connections together ask more than its budget has each further request
// wait its turn. No I/O here: the caller reads, waits and closes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proto/socket_addr.h"
#include "relay/registry.h"

namespace tessary::relay {

struct RequestLimits {
  // One connection: a controller keeps at most 64 connects waiting for their answers, and beside
  // them signs in, presents its token and reports recordings (at its busiest about 130 requests
  // in a few seconds); a host registers once and rekeys when its user asks. Past this burst,
  // refilled at the rate below, it is closed.
  double connection_burst = 256;
  double connection_rate = 4;  // requests a second
  // One IP address, all its connections together (a NAT with many technicians behind it): past
  // this burst each request waits for the next of these per second, in turn.
  double address_burst = 1024;
  double address_rate = 64;
  // A connection's share of its address's budget: the address's spread over the 256 connections
  // one address may hold (a console's token and three sessions). What a connection asks beyond
  // its share is taken from the others' turns; only that counts against it when its address is
  // past its budget, never having waited for the address's turn.
  // A connection that opens while its address is past its budget starts with its share spent:
  // the turns it would spend are the ones the address no longer has.
  double share_burst = 4;
  double share_rate = 0.25;
  // A connection carrying a session that asked no more than this beyond its share (a console at
  // its busiest, above, with its share spent) is never named to make room.
  double session_spared = 132;
};

class RequestBudget {
 public:
  explicit RequestBudget(RequestLimits limits = {}) : limits_(limits) {}

  void opened(ConnId conn, const proto::IpAddr& from, std::uint64_t now_ms);
  void closed(ConnId conn, std::uint64_t now_ms);

  struct Verdict {
    enum class Kind : std::uint8_t { go, close } kind = Kind::go;
    // go: read the request after this long (the address's turn); 0 at once.
    std::chrono::milliseconds wait{0};
    // The first time this address had to wait since it last had room (for one log line).
    bool address_slowed = false;
  };
  // One request read from `conn`.
  Verdict request(ConnId conn, std::uint64_t now_ms);

  // Whether `from` went past its budget and hasn't had the time to refill it since.
  bool past_budget(const proto::IpAddr& from, std::uint64_t now_ms);

  // Whether `conn` carries a session now. It may be called with the caller's own locks held:
  // it is applied at the next call of the others, so it never waits on `evictable`'s look.
  void carries_session(ConnId conn, bool carries);

  // Whether the caller is closing `conn` already (it frees no place).
  using Closing = std::function<bool(ConnId)>;
  // Up to `n` connections of addresses past their budget, to make room for others: the caller
  // closes them, and they count as closed here from now on, as do those found closing. First those
  // that asked most beyond their share (among those that asked as much one without a session
  // first); then those within their share that carry no session. One carrying a session that
  // asked no more than `session_spared` beyond its share never. Among equals the newer goes first:
  // a host registered long ago outlasts an idle connection opened a moment ago. Only the
  // connections that may be named are looked at, of the addresses past their budget, in order,
  // and no more than `n` and a bounded number passed over for their order.
  struct Named {
    std::vector<ConnId> conns;
    bool passed_over_most = false;  // the search stopped at its bound
  };
  Named evictable(std::size_t n, std::uint64_t now_ms, const Closing& closing = {});

  std::size_t addresses() const;  // addresses with state kept (tests)

 private:
  struct Bucket {
    double level = 0;
    std::uint64_t at_ms = 0;
    // The level now, refilled at `rate` up to `burst`; negative while requests wait their turn.
    double refill(std::uint64_t now_ms, double rate, double burst);
  };
  // A connection by what it asked beyond its share, most first (`key`: the share's level less
  // what the time since the clock's start would have refilled, so the order holds as time
  // passes), then the newer first.
  struct Ranked {
    double key;
    ConnId id;
    bool operator<(const Ranked& o) const { return key != o.key ? key < o.key : id > o.id; }
  };
  // An address's connections, those without a session apart from those with one: the first may
  // be named by what they asked or by age, the others only by what they asked. It has connections
  // while either holds any.
  struct Address {
    Bucket bucket;
    bool slowed = false;
    std::set<Ranked> by_share;
    std::set<ConnId, std::greater<>> newest_first;
    std::set<Ranked> sessions_by_share;
  };
  struct Conn {
    Bucket bucket;
    Address* address = nullptr;  // of `addresses_`, kept while it has connections
    double share_key = 0;
    bool session = false;
  };
  bool slowed(Address& a, std::uint64_t now_ms);
  // Requests asked beyond the share and not yet paid back by its rate, rounded up.
  std::uint64_t beyond_share(double share_key, std::uint64_t now_ms) const;
  double share_key(double level, std::uint64_t now_ms) const;
  void forget(std::unordered_map<ConnId, Conn>::iterator it);
  void rank(ConnId id, const Conn& c, bool in);
  void apply_sessions();
  // An address's state outlives its connections until its budget is whole again, so that
  // reconnecting doesn't refill it.
  void forget_idle_addresses(std::uint64_t now_ms);

  const RequestLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<ConnId, Conn> conns_;
  // By the address, unmapped (an IPv4 client on a dual-stack socket is one address); an IPv6
  // address by its /64.
  std::unordered_map<std::string, Address> addresses_;
  // Those that went past their budget and may not have refilled yet.
  std::unordered_set<Address*> slowed_;
  std::uint64_t last_sweep_ms_ = 0;
  // Told by `carries_session`, in order, not yet applied.
  std::mutex sessions_mu_;
  std::vector<std::pair<ConnId, bool>> sessions_told_;
};

}  // namespace tessary::relay
