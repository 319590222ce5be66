#include "link/transport/candidates.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tessary::link {
namespace {

namespace ip = boost::asio::ip;

// The whole address, IPv6 flow information and scope included.
bool same_addr(const UdpAddr& a, const UdpAddr& b) {
  if (a.protocol() != b.protocol() || a.size() != b.size()) return false;
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The local address the system would use towards `target`, or nullopt.
std::optional<ip::address> route_source(const UdpAddr& target) {
  int fd = ::socket(target.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<ip::address> out;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::connect(fd, target.data(), static_cast<socklen_t>(target.size())) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    UdpAddr e;
    std::memcpy(e.data(), &local, std::min<std::size_t>(len, e.capacity()));
    e.resize(len);
    out = e.address();
  }
  ::close(fd);
  return out;
}

bool unusable_source(const ip::address& a) {
  if (a.is_unspecified()) return true;
  return a.is_v6() && a.to_v6().is_link_local();
}

}  // namespace

ProbeTargets public_probe_targets() {
  return {UdpAddr(ip::make_address_v4("8.8.8.8"), 53), UdpAddr(ip::make_address_v6("2001:4860:4860::8888"), 53)};
}

UdpAddr unmap_v4(const UdpAddr& a) {
  if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
    return UdpAddr(ip::make_address_v4(ip::v4_mapped, a.address().to_v6()), a.port());
  return a;
}

std::vector<UdpAddr> discover_local_addrs(const std::optional<UdpAddr>& local, const UdpAddr& relay_remote,
                                          const UdpAddr& observed, const ProbeTargets& probes) {
  std::vector<UdpAddr> out{unmap_v4(observed)};
  if (!local) return out;
  std::vector<UdpAddr> targets{relay_remote, probes.v4};
  if (local->address().is_v6()) targets.push_back(probes.v6);
  for (const auto& t : targets) {
    auto src = route_source(t);
    if (!src || unusable_source(*src)) continue;
    UdpAddr cand = unmap_v4(UdpAddr(*src, local->port()));
    if (std::none_of(out.begin(), out.end(), [&](const UdpAddr& o) { return same_addr(o, cand); }))
      out.push_back(cand);
  }
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

std::vector<UdpAddr> local_candidate_addrs(std::span<const UdpAddr> peer, const std::optional<UdpAddr>& local) {
  std::vector<UdpAddr> out;
  if (!local) return out;
  bool v6_socket = local->address().is_v6();
  for (std::size_t i = 0; i < peer.size() && i < kMaxCandidates; ++i) {
    UdpAddr a = unmap_v4(peer[i]);
    if (a.port() == 0) continue;
    if (a.address().is_v4()) {
      auto v4 = a.address().to_v4();
      if (v4.is_unspecified() || v4 == ip::address_v4::broadcast() || v4.is_multicast()) continue;
    } else {
      auto v6 = a.address().to_v6();
      if (!v6_socket || v6.is_multicast() || v6.is_unspecified()) continue;
    }
    if (!out.empty() && same_addr(out.back(), a)) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace tessary::link
