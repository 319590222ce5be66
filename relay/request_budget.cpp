#include "relay/request_budget.h"

#include <algorithm>
#include <cmath>

#include "proto/address_group.h"

namespace tessary::relay {
namespace {

// Addresses whose connections are all gone are looked at no more often than this.
constexpr std::uint64_t kSweepMs = 1000;
// Connections passed over in one call to name others: the rest of a group that asked as much as
// the last one named (for their order). An address holds at most 256 connections by default.
constexpr std::size_t kPassedOverMost = 256;
// The share's level is a sum of fractions: whole requests are told apart within this.
constexpr double kWhole = 1e-6;

}  // namespace

double RequestBudget::Bucket::refill(std::uint64_t now_ms, double rate, double burst) {
  if (now_ms > at_ms) {
    level = std::min(burst, level + static_cast<double>(now_ms - at_ms) * rate / 1000.0);
    at_ms = now_ms;
  }
  return level;
}

double RequestBudget::share_key(double level, std::uint64_t now_ms) const {
  return level - static_cast<double>(now_ms) * limits_.share_rate / 1000.0;
}

std::uint64_t RequestBudget::beyond_share(double key, std::uint64_t now_ms) const {
  const double level = key + static_cast<double>(now_ms) * limits_.share_rate / 1000.0;
  return level > -kWhole ? 0 : static_cast<std::uint64_t>(std::ceil(-level - kWhole));
}

void RequestBudget::opened(ConnId conn, const proto::IpAddr& from, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  apply_sessions();
  if (auto old = conns_.find(conn); old != conns_.end()) forget(old);
  auto [it, fresh] = addresses_.try_emplace(proto::address_group(from));
  if (fresh) it->second.bucket = {limits_.address_burst, now_ms};
  Address& a = it->second;
  // Else a connection that asks its share and leaves, again and again, would spend the address's
  // budget with nothing charged to anybody who stays.
  const double share = share_key(slowed(a, now_ms) ? 0 : limits_.share_burst, now_ms);
  const auto c = conns_.insert_or_assign(conn, Conn{{limits_.connection_burst, now_ms}, &a, share}).first;
  rank(c->first, c->second, true);
  forget_idle_addresses(now_ms);
}

void RequestBudget::closed(ConnId conn, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  apply_sessions();
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  forget(it);
  forget_idle_addresses(now_ms);
}

void RequestBudget::rank(ConnId id, const Conn& c, bool in) {
  Address& a = *c.address;
  const Ranked r{c.share_key, id};
  auto& by_share = c.session ? a.sessions_by_share : a.by_share;
  if (in) {
    by_share.insert(r);
    if (!c.session) a.newest_first.insert(id);
  } else {
    by_share.erase(r);
    if (!c.session) a.newest_first.erase(id);
  }
}

void RequestBudget::forget(std::unordered_map<ConnId, Conn>::iterator it) {
  rank(it->first, it->second, false);
  conns_.erase(it);
}

void RequestBudget::carries_session(ConnId conn, bool carries) {
  std::lock_guard lock(sessions_mu_);
  sessions_told_.emplace_back(conn, carries);
}

void RequestBudget::apply_sessions() {
  std::vector<std::pair<ConnId, bool>> told;
  {
    std::lock_guard lock(sessions_mu_);
    told.swap(sessions_told_);
  }
  for (const auto& [id, carries] : told) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.session == carries) continue;
    rank(id, it->second, false);
    it->second.session = carries;
    rank(id, it->second, true);
  }
}

RequestBudget::Verdict RequestBudget::request(ConnId conn, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  apply_sessions();
  Verdict v;
  auto it = conns_.find(conn);
  if (it == conns_.end()) return v;
  Conn& c = it->second;
  if (c.bucket.refill(now_ms, limits_.connection_rate, limits_.connection_burst) < 1) {
    v.kind = Verdict::Kind::close;
    return v;
  }
  c.bucket.level -= 1;
  Address& addr = *c.address;
  // Its share is spent whether or not the address has turns to spare: asking beyond it while the
  // address has is what leaves the others none later.
  const double share =
      std::min(limits_.share_burst, c.share_key + static_cast<double>(now_ms) * limits_.share_rate / 1000.0) - 1;
  auto& by_share = c.session ? addr.sessions_by_share : addr.by_share;
  by_share.erase({c.share_key, conn});
  c.share_key = share_key(share, now_ms);
  by_share.insert({c.share_key, conn});
  // The request takes the address's next turn, which may lie ahead: a connection reads one
  // request at a time, so the turns promised never pass one per connection of the address.
  const double level = addr.bucket.refill(now_ms, limits_.address_rate, limits_.address_burst) - 1;
  addr.bucket.level = level;
  if (level >= 0) {
    (void)slowed(addr, now_ms);
    return v;
  }
  v.wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(-level * 1000.0 / limits_.address_rate)));
  v.address_slowed = !addr.slowed;
  addr.slowed = true;
  slowed_.insert(&addr);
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

RequestBudget::Named RequestBudget::evictable(std::size_t n, std::uint64_t now_ms, const Closing& closing) {
  std::lock_guard lock(mu_);
  apply_sessions();
  struct Candidate {
    std::uint64_t beyond;  // requests asked beyond its share, not yet paid back
    bool session;
    ConnId id;
    bool operator<(const Candidate& o) const {
      if (beyond != o.beyond) return beyond > o.beyond;
      if (session != o.session) return !session;
      return id > o.id;  // the newer first
    }
  };
  std::vector<Address*> past;
  for (auto it = slowed_.begin(); it != slowed_.end();) {
    if (slowed(**it, now_ms)) {
      past.push_back(*it);
      ++it;
    } else {
      it = slowed_.erase(it);
    }
  }
  const auto spared = static_cast<std::uint64_t>(limits_.session_spared);
  std::vector<Candidate> found;
  std::size_t passed_over = 0;
  // A closing one frees no place: it is forgotten here, as its read loop may take a while to end.
  const auto found_closing = [&](ConnId id) {
    if (!closing || !closing(id)) return false;
    forget(conns_.find(id));
    return true;
  };
  // Those of `set` (most beyond their share first) that asked more than `above` beyond it: `want`,
  // and the rest of the group that asked as much as the last one (for their order).
  const auto take_beyond = [&](std::set<Ranked>& set, std::uint64_t above, bool session, std::size_t want) {
    std::size_t taken = 0;
    std::uint64_t last = 0;
    for (auto it = set.begin(); it != set.end() && passed_over < kPassedOverMost;) {
      const Ranked r = *it++;
      const std::uint64_t beyond = beyond_share(r.key, now_ms);
      if (beyond <= above || (taken >= want && beyond != last)) break;
      if (found_closing(r.id)) continue;
      if (taken >= want) ++passed_over;
      found.push_back({beyond, session, r.id});
      ++taken;
      last = beyond;
    }
  };
  for (Address* a : past) {
    take_beyond(a->by_share, 0, false, n);
    take_beyond(a->sessions_by_share, spared, true, n);
  }
  // Then those within their share that carry no session, the newest first.
  for (Address* a : past) {
    if (found.size() >= n) break;
    const std::size_t need = n - found.size();
    std::size_t taken = 0;
    for (auto it = a->newest_first.begin(); it != a->newest_first.end() && taken < need;) {
      const auto c = conns_.find(*it++);
      if (beyond_share(c->second.share_key, now_ms) > 0) continue;  // looked at above
      if (found_closing(c->first)) continue;
      found.push_back({0, false, c->first});
      ++taken;
    }
  }
  const std::size_t take = std::min(n, found.size());
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(take), found.end());
  Named out;
  out.passed_over_most = passed_over >= kPassedOverMost;
  out.conns.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    // It is closed from here: its read loop may take a while to end (it may be waiting for its
    // address's turn), and the next call must name others.
    out.conns.push_back(found[i].id);
    forget(conns_.find(found[i].id));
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
    if (a.newest_first.empty() && a.sessions_by_share.empty() && level >= limits_.address_burst) {
      slowed_.erase(&a);
      it = addresses_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tessary::relay
