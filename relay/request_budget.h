#pragma once
// How many requests the relay reads from each client. An honest client asks a handful per
// session (a registration, a connect, a sign-in): past a generous budget a connection is closed,
// and an address whose connections together ask more than its budget has each further request
// wait its turn. The same book of connections by address says who gives up a place when the places
// are shared out (relay/places.h): within an address, first those that asked most beyond their
// share, then those without a session, the newest first, then those with one. No I/O here: the
// caller reads, waits and closes.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/socket_addr.h"
#include "relay/places.h"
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
  // its share is taken from the others' turns; only that ranks it among its address's askers when
  // a place is to be given up, never having waited for the address's turn.
  // A connection that opens while its address is past its budget starts with its share spent:
  // the turns it would spend are the ones the address no longer has.
  double share_burst = 4;
  double share_rate = 0.25;
  // A connection carrying a session that asked no more than this beyond its share (a console at
  // its busiest, above, with its share spent) gives up its place after every connection of its
  // address without a session.
  double session_spared = 132;
};

class RequestBudget {
 public:
  explicit RequestBudget(RequestLimits limits = {}) : limits_(limits) {}

  // `conn` holds a place from now on, whatever the places.
  void opened(ConnId conn, const proto::IpAddr& from, std::uint64_t now_ms);
  void closed(ConnId conn, std::uint64_t now_ms);

  // A newcomer, judged by the places shared out by address (relay/places.h) of `places` in all:
  // let in while a place is free, else in place of a connection of the address holding most
  // (`in_place_of`, which the caller closes and which holds no place from now on), else refused.
  struct Entry {
    bool admitted = false;
    std::optional<ConnId> in_place_of;
  };
  Entry admit(ConnId conn, const proto::IpAddr& from, std::size_t places, std::uint64_t now_ms);
  // Connections to close until no more than `places` are held, each of the address past its
  // budget holding most at that moment (they hold no place from now on). Connections of addresses
  // within their budgets are never closed for it: the memory measure moves with the load, and a
  // place taken from them would only answer its noise.
  std::vector<ConnId> shed(std::size_t places, std::uint64_t now_ms);
  std::size_t held() const;  // places held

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

  // Whether `conn` carries a session now. Called under the dispatcher's lock: nothing here waits on
  // it.
  void carries_session(ConnId conn, bool carries);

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
  // An address's connections, those without a session apart from those with one, each by what
  // they asked and by age. It has connections while either holds any.
  struct Address {
    Bucket bucket;
    bool slowed = false;
    std::set<Ranked> by_share;
    std::set<ConnId, std::greater<>> newest_first;
    std::set<Ranked> sessions_by_share;
    std::set<ConnId, std::greater<>> sessions_newest_first;
  };
  struct Conn {
    Bucket bucket;
    Address* address = nullptr;  // of `addresses_`, kept while it has connections
    double share_key = 0;
    bool session = false;
  };
  Address& address(const proto::IpAddr& from, std::uint64_t now_ms);
  void open(ConnId conn, Address& a, std::uint64_t now_ms);
  bool slowed(Address& a, std::uint64_t now_ms);
  // Requests asked beyond the share and not yet paid back by its rate, rounded up.
  std::uint64_t beyond_share(double share_key, std::uint64_t now_ms) const;
  double share_key(double level, std::uint64_t now_ms) const;
  void forget(std::unordered_map<ConnId, Conn>::iterator it);
  void rank(ConnId id, const Conn& c, bool in);
  // Which of `a`'s connections gives up its place (`a` holds one).
  ConnId yielder(const Address& a, std::uint64_t now_ms) const;
  // The address holding most places; among equals one with a connection without a session
  // first, then one past its budget.
  Address* most(std::uint64_t now_ms);
  // An address's state outlives its connections until its budget is whole again, so that
  // reconnecting doesn't refill it.
  void forget_idle_addresses(std::uint64_t now_ms);

  const RequestLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<ConnId, Conn> conns_;
  // By the address, unmapped (an IPv4 client on a dual-stack socket is one address); an IPv6
  // address by its /64.
  std::unordered_map<std::string, Address> addresses_;
  PlaceShares<Address> shares_;
  std::uint64_t last_sweep_ms_ = 0;
};

}  // namespace tessary::relay
