#include "relay/request_budget.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "proto/address_group.h"

namespace tessary::relay {
namespace {

// Addresses whose connections are all gone are looked at no more often than this.
constexpr std::uint64_t kSweepMs = 1000;

}  // namespace

double RequestBudget::Bucket::refill(std::uint64_t now_ms, double rate, double burst) {
  if (now_ms > at_ms) {
    level = std::min(burst, level + static_cast<double>(now_ms - at_ms) * rate / 1000.0);
    at_ms = now_ms;
  }
  return level;
}

void RequestBudget::opened(ConnId conn, const proto::IpAddr& from, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  std::string key = proto::address_group(from);
  auto [it, fresh] = addresses_.try_emplace(key);
  if (fresh) it->second.bucket = {limits_.address_burst, now_ms};
  ++it->second.connections;
  conns_[conn] = Conn{{limits_.connection_burst, now_ms}, std::move(key)};
  forget_idle_addresses(now_ms);
}

void RequestBudget::closed(ConnId conn, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  forget(it);
  forget_idle_addresses(now_ms);
}

std::unordered_map<ConnId, RequestBudget::Conn>::iterator RequestBudget::forget(
    std::unordered_map<ConnId, Conn>::iterator it) {
  if (auto a = addresses_.find(it->second.from); a != addresses_.end() && a->second.connections > 0)
    --a->second.connections;
  return conns_.erase(it);
}

RequestBudget::Verdict RequestBudget::request(ConnId conn, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  Verdict v;
  auto c = conns_.find(conn);
  if (c == conns_.end()) return v;
  if (c->second.bucket.refill(now_ms, limits_.connection_rate, limits_.connection_burst) < 1) {
    v.kind = Verdict::Kind::close;
    return v;
  }
  c->second.bucket.level -= 1;
  auto a = addresses_.find(c->second.from);
  if (a == addresses_.end()) return v;
  Address& addr = a->second;
  // The request takes the address's next turn, which may lie ahead: a connection reads one
  // request at a time, so the turns promised never pass one per connection of the address.
  const double level = addr.bucket.refill(now_ms, limits_.address_rate, limits_.address_burst) - 1;
  addr.bucket.level = level;
  if (level >= 0) {
    (void)slowed(addr, now_ms);
    return v;
  }
  ++c->second.beyond;
  v.wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(-level * 1000.0 / limits_.address_rate)));
  v.address_slowed = !addr.slowed;
  addr.slowed = true;
  return v;
}

// An address stays past its budget until it has had the time to refill all of it.
bool RequestBudget::slowed(Address& a, std::uint64_t now_ms) {
  if (a.slowed && a.bucket.refill(now_ms, limits_.address_rate, limits_.address_burst) >= limits_.address_burst - 1)
    a.slowed = false;
  return a.slowed;
}

bool RequestBudget::past_budget(const proto::IpAddr& from, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  auto a = addresses_.find(proto::address_group(from));
  return a != addresses_.end() && slowed(a->second, now_ms);
}

std::vector<ConnId> RequestBudget::evictable(std::size_t n, std::uint64_t now_ms, const CarriesSession& carries_session) {
  std::lock_guard lock(mu_);
  // Which first: what it asked beyond its address's turns, then one that carries no session,
  // then what it spent of its own budget.
  struct Candidate {
    std::uint64_t beyond;
    bool keeps;  // carries a session
    double spent;
    ConnId id;
    auto rank() const { return std::tuple(beyond, !keeps, spent); }
  };
  std::vector<Candidate> candidates;
  for (auto& [id, c] : conns_) {
    auto a = addresses_.find(c.from);
    if (a == addresses_.end() || !slowed(a->second, now_ms)) continue;
    const bool keeps = carries_session && carries_session(id);
    // An honest client behind the address of others that ask without pause keeps its session.
    if (c.beyond == 0 && keeps) continue;
    const double spent =
        limits_.connection_burst - c.bucket.refill(now_ms, limits_.connection_rate, limits_.connection_burst);
    candidates.push_back({c.beyond, keeps, spent, id});
  }
  const std::size_t take = std::min(n, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(take), candidates.end(),
                    [](const Candidate& x, const Candidate& y) {
                      return x.rank() > y.rank() || (x.rank() == y.rank() && x.id < y.id);
                    });
  std::vector<ConnId> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    // It is closed from here: its read loop may take a while to end (it may be waiting for its
    // address's turn), and the next call must name others.
    out.push_back(candidates[i].id);
    forget(conns_.find(candidates[i].id));
  }
  return out;
}

std::size_t RequestBudget::addresses() const {
  std::lock_guard lock(mu_);
  return addresses_.size();
}

void RequestBudget::forget_idle_addresses(std::uint64_t now_ms) {
  if (now_ms < last_sweep_ms_ + kSweepMs) return;
  last_sweep_ms_ = now_ms;
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    Address& a = it->second;
    const double level = a.bucket.refill(now_ms, limits_.address_rate, limits_.address_burst);
    if (a.connections == 0 && level >= limits_.address_burst)
      it = addresses_.erase(it);
    else
      ++it;
  }
}

}  // namespace tessary::relay
