#include "relay/request_budget.h"

#include <algorithm>
#include <cmath>

#include "proto/address_group.h"

namespace tessary::relay {
namespace {

// Addresses whose connections are all gone are looked at no more often than this.
constexpr std::uint64_t kSweepMs = 1000;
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

RequestBudget::Address& RequestBudget::address(const proto::IpAddr& from, std::uint64_t now_ms) {
  auto [it, fresh] = addresses_.try_emplace(proto::address_group(from));
  if (fresh) it->second.bucket = {limits_.address_burst, now_ms};
  return it->second;
}

void RequestBudget::open(ConnId conn, Address& a, std::uint64_t now_ms) {
  if (auto old = conns_.find(conn); old != conns_.end()) forget(old);
  // Else a connection that asks its share and leaves, again and again, would spend the address's
  // budget with nothing charged to anybody who stays.
  const double share = share_key(slowed(a, now_ms) ? 0 : limits_.share_burst, now_ms);
  const auto c = conns_.insert_or_assign(conn, Conn{{limits_.connection_burst, now_ms}, &a, share}).first;
  rank(c->first, c->second, true);
  shares_.add(&a);
}

void RequestBudget::opened(ConnId conn, const proto::IpAddr& from, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  open(conn, address(from, now_ms), now_ms);
  forget_idle_addresses(now_ms);
}

RequestBudget::Entry RequestBudget::admit(ConnId conn, const proto::IpAddr& from, std::size_t places,
                                          std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  Address& a = address(from, now_ms);
  Entry e;
  if (shares_.total() >= places) {
    Address* top = most(now_ms);
    if (!shares_.yields_to(top, &a)) {
      forget_idle_addresses(now_ms);
      return e;
    }
    const ConnId yields = yielder(*top, now_ms);
    forget(conns_.find(yields));
    e.in_place_of = yields;
  }
  open(conn, a, now_ms);
  e.admitted = true;
  forget_idle_addresses(now_ms);
  return e;
}

std::vector<ConnId> RequestBudget::shed(std::size_t places, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  std::vector<ConnId> out;
  if (shares_.total() <= places) return out;
  std::vector<Address*> past;
  for (auto& [key, a] : addresses_)
    if (shares_.held(&a) > 0 && slowed(a, now_ms)) past.push_back(&a);
  while (shares_.total() > places && !past.empty()) {
    auto top = std::max_element(past.begin(), past.end(),
                                [&](Address* x, Address* y) { return shares_.held(x) < shares_.held(y); });
    const ConnId yields = yielder(**top, now_ms);
    forget(conns_.find(yields));
    out.push_back(yields);
    if (shares_.held(*top) == 0) past.erase(top);
  }
  return out;
}

std::size_t RequestBudget::held() const {
  std::lock_guard lock(mu_);
  return shares_.total();
}

void RequestBudget::closed(ConnId conn, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  forget(it);
  forget_idle_addresses(now_ms);
}

void RequestBudget::rank(ConnId id, const Conn& c, bool in) {
  Address& a = *c.address;
  const Ranked r{c.share_key, id};
  auto& by_share = c.session ? a.sessions_by_share : a.by_share;
  auto& newest_first = c.session ? a.sessions_newest_first : a.newest_first;
  if (in) {
    by_share.insert(r);
    newest_first.insert(id);
  } else {
    by_share.erase(r);
    newest_first.erase(id);
  }
}

void RequestBudget::forget(std::unordered_map<ConnId, Conn>::iterator it) {
  rank(it->first, it->second, false);
  shares_.remove(it->second.address);
  conns_.erase(it);
}

void RequestBudget::carries_session(ConnId conn, bool carries) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end() || it->second.session == carries) return;
  rank(conn, it->second, false);
  it->second.session = carries;
  rank(conn, it->second, true);
}

RequestBudget::Verdict RequestBudget::request(ConnId conn, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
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

ConnId RequestBudget::yielder(const Address& a, std::uint64_t now_ms) const {
  // Of those that asked beyond their share (a session only past what a busy console asks), the one
  // that asked most; among equals one without a session, then the newer.
  struct Asker {
    std::uint64_t beyond;
    bool session;
    ConnId id;
  };
  std::optional<Asker> asker;
  const auto look = [&](const std::set<Ranked>& set, std::uint64_t above, bool session) {
    if (set.empty()) return;
    const std::uint64_t beyond = beyond_share(set.begin()->key, now_ms);
    if (beyond <= above) return;
    const Asker mine{beyond, session, set.begin()->id};
    if (!asker || mine.beyond > asker->beyond ||
        (mine.beyond == asker->beyond && (mine.session != asker->session ? !mine.session : mine.id > asker->id)))
      asker = mine;
  };
  look(a.by_share, 0, false);
  look(a.sessions_by_share, static_cast<std::uint64_t>(limits_.session_spared), true);
  if (asker) return asker->id;
  // Then those without a session (none asked beyond its share), the newest first: a host
  // registered long ago outlasts an idle connection opened a moment ago; then sessions, alike.
  return a.newest_first.empty() ? *a.sessions_newest_first.begin() : *a.newest_first.begin();
}

RequestBudget::Address* RequestBudget::most(std::uint64_t now_ms) {
  // Among addresses holding as many, one with a connection without a session gives up first, and
  // of those one past its budget: while the places are few (the memory measure may allow a dozen
  // while the first connections come in), an honest session ties with idle newcomers' addresses,
  // and a NAT of consoles within its budget with flooders holding as many.
  return shares_.most([&](Address* a) { return (a->newest_first.empty() ? 2 : 0) + (slowed(*a, now_ms) ? 0 : 1); });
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
    if (a.newest_first.empty() && a.sessions_newest_first.empty() && level >= limits_.address_burst) {
      it = addresses_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tessary::relay
