#pragma once
// Direct-path address candidates: where this side might be reachable, and which of the peer's
// announced addresses are worth punching and connecting to.

#include <optional>
#include <span>
#include <vector>

#include "proto/socket_addr.h"

namespace tessary::link {

using UdpAddr = proto::SocketAddr;

inline constexpr std::size_t kMaxCandidates = 8;

// Where the outgoing-interface probes aim. They send nothing (a UDP connect only makes the
// system pick a route), and tests point them at loopback.
struct ProbeTargets {
  UdpAddr v4;
  UdpAddr v6;
};
ProbeTargets public_probe_targets();

// This side's candidates, at most 8: `observed` (the relay's view of us) first, then the local
// address of each probe route (the relay, the public resolver over IPv4, then IPv6 unless the
// endpoint's socket is IPv4) with the endpoint's port. `local` is the endpoint's own address;
// when it is unknown only `observed` is returned.
std::vector<UdpAddr> discover_local_addrs(const std::optional<UdpAddr>& local, const UdpAddr& relay_remote,
                                          const UdpAddr& observed, const ProbeTargets& probes = public_probe_targets());

// The peer's addresses that this endpoint can reach: the first 8, unusable ones removed, a
// repeat of the address just before dropped. Empty when `local` is unknown.
std::vector<UdpAddr> local_candidate_addrs(std::span<const UdpAddr> peer, const std::optional<UdpAddr>& local);

}  // namespace tessary::link
