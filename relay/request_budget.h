#pragma once
// How many requests the relay reads from each client. An honest client asks a handful per
// session (a registration, a connect, a sign-in): past a generous budget a connection is closed,
// and an address whose connections together ask more than its budget has each further request
// wait its turn. An address is a group of the widest level (proto/address_group.h): an IPv4
// address, or an IPv6 /48, whose networks a site picks its addresses from at will. The same book
// of connections says who gives up a place when the places are shared out along the levels of
// addresses (relay/places.h): within the narrowest group (an IPv4 address, an IPv6 /64), first
// those that asked most beyond their share, then those without a session, the newest first, then
// those with one. The connections of sessions begun by signed-in technicians are held apart, by
// account, where no anonymous newcomer takes their places. No I/O here: the caller reads, waits
// and closes.

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/address_shares.h"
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
  // One address (an IPv4 address or an IPv6 /48), all its connections together (a NAT with many
  // technicians behind it, a site's networks): past this burst each request waits for the next of
  // these per second, in turn.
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
  // let in while a place is free, else in place of a connection of the group holding most, level
  // by level (`in_place_of`, which the caller closes and which holds no place from now on); failing
  // that, while the accounts hold more than their share of these places (the places shrank with
  // the memory measure), in place of the newest connection of the account holding most; else
  // refused.
  struct Entry {
    bool admitted = false;
    std::optional<ConnId> in_place_of;
    bool of_an_account = false;  // `in_place_of` was held under an account
  };
  Entry admit(ConnId conn, const proto::IpAddr& from, std::size_t places, std::uint64_t now_ms);
  // Connections to close until no more than `places` are held, each of the address past its
  // budget holding most at that moment, and within it of the group holding most, level by level
  // (they hold no place from now on). Connections of addresses within their budgets are never
  // closed for it: the memory measure moves with the load, and a place taken from them would only
  // answer its noise.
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

  // Whether `conn` carries a session now, and the account of the first of its sessions that a
  // signed-in technician began (empty when none). Such a connection is held under its account from
  // then on, out of anonymous newcomers' reach, while the accounts hold fewer than their share of
  // the places last judged (relay/places.h); beyond it, in place of a connection of the account
  // holding most (returned: the caller closes it; it holds no place from now on) when its own
  // holds at least two fewer, else it stays among the anonymous. Called under the dispatcher's
  // lock: nothing here waits on it.
  std::optional<ConnId> carries_session(ConnId conn, bool carries, std::string_view account = {});
  std::size_t held_by_accounts() const;  // places held under accounts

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
  // The connections of a group of the narrowest level (an IPv4 address, an IPv6 /64), those without
  // a session apart from those with one, each by what they asked and by age. Its places held
  // without a session are the group's marked ones.
  struct Network {
    std::set<Ranked> by_share;
    std::set<ConnId, std::greater<>> newest_first;
    std::set<Ranked> sessions_by_share;
    std::set<ConnId, std::greater<>> sessions_newest_first;
  };
  // An address's request budget, kept while it has connections and after, until it has refilled.
  struct Address {
    Bucket bucket;
    bool slowed = false;
    std::size_t conns = 0;
  };
  // Whether a group of the widest level is still past its budget, for the places' policy.
  struct PastBudget {
    RequestBudget* owner = nullptr;
    std::uint64_t now_ms = 0;  // the clock of the pick under way
    bool operator()(const proto::AddressGroup<Network>& g) const;
  };
  using Places = proto::AddressShares<Network, PlacePolicy<Network, PastBudget>>;
  // The connections held under an account, the newest first.
  struct Holders {
    std::set<ConnId, std::greater<>> newest_first;
  };
  using ByAccount = proto::AddressShares<Holders, AccountPolicy<Holders>>;
  struct Conn {
    Bucket bucket;
    Address* address = nullptr;        // of `addresses_`, kept while it has connections
    Places::Node* network = nullptr;  // of `places_`, while it holds a place there
    ByAccount::Node* account = nullptr;  // of `by_account_`, while it holds a place there instead
    proto::IpAddr from;
    double share_key = 0;
    bool session = false;
  };
  Address& address(const std::string& key, std::uint64_t now_ms);
  void open(ConnId conn, const proto::IpAddr& from, std::uint64_t now_ms);
  bool slowed(Address& a, std::uint64_t now_ms);
  // Requests asked beyond the share and not yet paid back by its rate, rounded up.
  std::uint64_t beyond_share(double share_key, std::uint64_t now_ms) const;
  double share_key(double level, std::uint64_t now_ms) const;
  void forget(std::unordered_map<ConnId, Conn>::iterator it);
  // Moves `c` from its network to `account`'s places, or back; joining may take a place from the
  // account holding most (returned), and fails (false) when it may not.
  bool join_account(ConnId id, Conn& c, std::string_view account, std::optional<ConnId>& in_place_of);
  void leave_account(ConnId id, Conn& c);
  std::size_t total() const { return places_.total() + by_account_.total(); }
  void rank(ConnId id, const Conn& c, bool in);
  // Which of a network's connections gives up its place (it holds one).
  ConnId yielder(const Network& n, std::uint64_t now_ms) const;
  // An address's state outlives its connections until its budget is whole again, so that
  // reconnecting doesn't refill it.
  void forget_idle_addresses(std::uint64_t now_ms);

  const RequestLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<ConnId, Conn> conns_;
  // By the group of the widest level (`proto::address_group(ip, 0)`).
  std::unordered_map<std::string, Address> addresses_;
  Places places_{PlacePolicy<Network, PastBudget>{PastBudget{this}}};
  ByAccount by_account_;
  std::size_t places_judged_ = std::numeric_limits<std::size_t>::max();  // the places of the last newcomer judged
  std::uint64_t last_sweep_ms_ = 0;
};

}  // namespace tessary::relay
