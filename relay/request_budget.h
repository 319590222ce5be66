#pragma once
// How many requests the relay reads from each client. An honest client asks a handful per
// session (a registration, a connect, a sign-in): past a generous budget a connection is closed,
// and an address whose connections together ask more than its budget has each further request
// wait its turn. No I/O here: the caller reads, waits and closes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>
#include <string>
#include <unordered_map>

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
  // Up to `n` connections of addresses past their budget, to make room for others: the caller
  // closes them, and they count as closed here from now on. Those that asked most beyond what
  // their address could pay for them come first; one that never did (an honest client behind the
  // same address) only after all of those, and never while it carries a session.
  using CarriesSession = std::function<bool(ConnId)>;
  std::vector<ConnId> evictable(std::size_t n, std::uint64_t now_ms, const CarriesSession& carries_session = {});

  std::size_t addresses() const;  // addresses with state kept (tests)

 private:
  struct Bucket {
    double level = 0;
    std::uint64_t at_ms = 0;
    // The level now, refilled at `rate` up to `burst`; negative while requests wait their turn.
    double refill(std::uint64_t now_ms, double rate, double burst);
  };
  struct Address {
    Bucket bucket;
    std::size_t connections = 0;
    bool slowed = false;
  };
  struct Conn {
    Bucket bucket;
    std::string from;
    // Requests that had to wait for their address's turn: what this connection asked beyond
    // what its address could pay for it.
    std::uint64_t beyond = 0;
  };
  bool slowed(Address& a, std::uint64_t now_ms);
  std::unordered_map<ConnId, Conn>::iterator forget(std::unordered_map<ConnId, Conn>::iterator it);
  // An address's state outlives its connections until its budget is whole again, so that
  // reconnecting doesn't refill it.
  void forget_idle_addresses(std::uint64_t now_ms);

  const RequestLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<ConnId, Conn> conns_;
  // By the address, unmapped (an IPv4 client on a dual-stack socket is one address); an IPv6
  // address by its /64.
  std::unordered_map<std::string, Address> addresses_;
  std::uint64_t last_sweep_ms_ = 0;
};

}  // namespace tessary::relay
