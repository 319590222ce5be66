#include "link/transport/candidates.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tessary::link {
namespace {

// The local address the system would use towards `target`, or nullopt.
std::optional<proto::IpAddr> route_source(const UdpAddr& target) {
  int fd = ::socket(target.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<proto::IpAddr> out;
  sockaddr_storage to;
  socklen_t to_len = target.to_sockaddr(to);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), to_len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    if (auto e = UdpAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&local), len)) out = e->ip;
  }
  ::close(fd);
  return out;
}

bool is_multicast(const proto::IpAddr& a) { return a.v6 ? a.bytes[0] == 0xff : (a.bytes[0] & 0xf0) == 0xe0; }

bool unusable_source(const proto::IpAddr& a) {
  if (a.is_unspecified()) return true;
  return a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;  // link-local
}

}  // namespace

ProbeTargets public_probe_targets() {
  return {UdpAddr{proto::IpAddr::v4(8, 8, 8, 8), 53},
          UdpAddr{proto::IpAddr::v6_of({0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}), 53}};
}

std::vector<UdpAddr> discover_local_addrs(const std::optional<UdpAddr>& local, const UdpAddr& relay_remote,
                                          const UdpAddr& observed, const ProbeTargets& probes) {
  std::vector<UdpAddr> out{observed.unmapped()};
  if (!local) return out;
  std::vector<UdpAddr> targets{relay_remote, probes.v4};
  if (local->ip.v6) targets.push_back(probes.v6);
  for (const auto& t : targets) {
    auto src = route_source(t);
    if (!src || unusable_source(*src)) continue;
    UdpAddr cand = UdpAddr{*src, local->port}.unmapped();
    if (std::find(out.begin(), out.end(), cand) == out.end())
      out.push_back(cand);
  }
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

std::vector<UdpAddr> local_candidate_addrs(std::span<const UdpAddr> peer, const std::optional<UdpAddr>& local) {
  std::vector<UdpAddr> out;
  if (!local) return out;
  bool v6_socket = local->ip.v6;
  for (std::size_t i = 0; i < peer.size() && i < kMaxCandidates; ++i) {
    UdpAddr a = peer[i].unmapped();
    if (a.port == 0) continue;
    if (a.ip.is_unspecified() || is_multicast(a.ip)) continue;
    if (!a.ip.v6 && a.ip == proto::IpAddr::v4(255, 255, 255, 255)) continue;
    if (a.ip.v6 && !v6_socket) continue;
    if (!out.empty() && out.back() == a) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace tessary::link
