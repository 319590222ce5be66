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

// The group of the widest level that `n` falls in.
template <class Node>
Node& widest(Node& n) {
  Node* w = &n;
  while (w->level > 1) w = w->parent;
  return *w;
}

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

RequestBudget::Address& RequestBudget::address(const std::string& key, std::uint64_t now_ms) {
  auto [it, fresh] = addresses_.try_emplace(key);
  if (fresh) it->second.bucket = {limits_.address_burst, now_ms};
  return it->second;
}

bool RequestBudget::PastBudget::operator()(const proto::AddressGroup<Network>& g) const {
  auto a = owner->addresses_.find(g.key);
  return a != owner->addresses_.end() && owner->slowed(a->second, now_ms);
}

void RequestBudget::open(ConnId conn, const proto::IpAddr& from, std::uint64_t now_ms) {
  if (auto old = conns_.find(conn); old != conns_.end()) forget(old);
  const proto::AddressPath path = proto::address_path(from);
  Address& a = address(path[0], now_ms);
  Places::Node& network = places_.group(path);
  // Its rank among the widest groups is refiled below, with the place it takes.
  widest(network).flag = slowed(a, now_ms);
  // Else a connection that asks its share and leaves, again and again, would spend the address's
  // budget with nothing charged to anybody who stays.
  const double share = share_key(a.slowed ? 0 : limits_.share_burst, now_ms);
  const auto c =
      conns_.insert_or_assign(conn, Conn{{limits_.connection_burst, now_ms}, &a, &network, nullptr, from, share}).first;
  rank(c->first, c->second, true);
  ++a.conns;
  places_.change(network, 1, 1);
}

void RequestBudget::opened(ConnId conn, const proto::IpAddr& from, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  open(conn, from, now_ms);
  forget_idle_addresses(now_ms);
}

RequestBudget::Entry RequestBudget::admit(ConnId conn, const proto::IpAddr& from, std::size_t places,
                                          std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  Entry e;
  places_judged_ = places;
  // Only the anonymous give up places to newcomers, who are anonymous; the accounts only once they
  // hold more than their share, which the places shrinking with the memory measure may leave them.
  if (total() >= places) {
    places_.policy().past.now_ms = now_ms;
    std::optional<ConnId> yields;
    if (const Places::Node* network = places_.yielder_for(proto::address_path(from)))
      yields = yielder(network->leaf, now_ms);
    else if (by_account_.total() > signed_in_places(places))
      if (const ByAccount::Node* most = by_account_.most()) {
        yields = *most->leaf.newest_first.begin();
        e.of_an_account = true;
      }
    if (!yields) {
      forget_idle_addresses(now_ms);
      return e;
    }
    forget(conns_.find(*yields));
    e.in_place_of = yields;
  }
  open(conn, from, now_ms);
  e.admitted = true;
  forget_idle_addresses(now_ms);
  return e;
}

std::vector<ConnId> RequestBudget::shed(std::size_t places, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  std::vector<ConnId> out;
  if (total() <= places) return out;
  places_.policy().past.now_ms = now_ms;
  std::vector<Places::Node*> past;
  for (auto& [key, a] : addresses_)
    if (a.conns > 0 && slowed(a, now_ms))
      if (auto* g = places_.find({key, {}, {}}, 1)) past.push_back(g);
  while (total() > places && !past.empty()) {
    auto top = std::max_element(past.begin(), past.end(),
                                [](const Places::Node* x, const Places::Node* y) { return x->held < y->held; });
    // Its last place given up, the group is forgotten with it.
    const bool last = (*top)->held == 1;
    const ConnId yields = yielder(places_.most(*top)->leaf, now_ms);
    forget(conns_.find(yields));
    out.push_back(yields);
    if (last) past.erase(top);
  }
  return out;
}

std::size_t RequestBudget::held() const {
  std::lock_guard lock(mu_);
  return total();
}

std::size_t RequestBudget::held_by_accounts() const {
  std::lock_guard lock(mu_);
  return by_account_.total();
}

void RequestBudget::closed(ConnId conn, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  forget(it);
  forget_idle_addresses(now_ms);
}

void RequestBudget::rank(ConnId id, const Conn& c, bool in) {
  if (!c.network) return;  // held under an account
  Network& n = c.network->leaf;
  const Ranked r{c.share_key, id};
  auto& by_share = c.session ? n.sessions_by_share : n.by_share;
  auto& newest_first = c.session ? n.sessions_newest_first : n.newest_first;
  if (in) {
    by_share.insert(r);
    newest_first.insert(id);
  } else {
    by_share.erase(r);
    newest_first.erase(id);
  }
}

void RequestBudget::forget(std::unordered_map<ConnId, Conn>::iterator it) {
  Conn& c = it->second;
  --c.address->conns;
  if (c.account) {
    c.account->leaf.newest_first.erase(it->first);
    by_account_.change(*c.account, -1, 0);
    if (c.account->held == 0) by_account_.prune(*c.account);
  } else {
    rank(it->first, c, false);
    places_.change(*c.network, -1, c.session ? 0 : -1);
    if (c.network->held == 0) places_.prune(*c.network);
  }
  conns_.erase(it);
}

bool RequestBudget::join_account(ConnId id, Conn& c, std::string_view account, std::optional<ConnId>& in_place_of) {
  const proto::AddressPath path{std::string(account), std::string(account), std::string(account)};
  if (by_account_.total() >= signed_in_places(places_judged_)) {
    const ByAccount::Node* most = by_account_.yielder_for(path);
    if (!most) return false;
    const ConnId yields = *most->leaf.newest_first.begin();
    forget(conns_.find(yields));
    in_place_of = yields;
  }
  rank(id, c, false);
  places_.change(*c.network, -1, c.session ? 0 : -1);
  if (c.network->held == 0) places_.prune(*c.network);
  c.network = nullptr;
  c.session = true;
  ByAccount::Node& g = by_account_.group(path);
  g.leaf.newest_first.insert(id);
  by_account_.change(g, 1, 0);
  c.account = &g;
  return true;
}

void RequestBudget::leave_account(ConnId id, Conn& c) {
  c.account->leaf.newest_first.erase(id);
  by_account_.change(*c.account, -1, 0);
  if (c.account->held == 0) by_account_.prune(*c.account);
  c.account = nullptr;
  Places::Node& network = places_.group(proto::address_path(c.from));
  // A stale high flag only ranks the group early until it is looked at; a low one must be right.
  if (c.address->slowed) widest(network).flag = true;
  c.network = &network;
  rank(id, c, true);
  places_.change(network, 1, c.session ? 0 : 1);
}

std::optional<ConnId> RequestBudget::carries_session(ConnId conn, bool carries, std::string_view account) {
  std::lock_guard lock(mu_);
  std::optional<ConnId> in_place_of;
  auto it = conns_.find(conn);
  if (it == conns_.end()) return in_place_of;
  Conn& c = it->second;
  const bool standing = carries && !account.empty();
  if (c.account && (!standing || c.account->key != account)) leave_account(conn, c);
  if (standing && !c.account && join_account(conn, c, account, in_place_of)) return in_place_of;
  if (c.network && c.session != carries) {
    rank(conn, c, false);
    c.session = carries;
    rank(conn, c, true);
    places_.change(*c.network, 0, carries ? -1 : 1);
  }
  return in_place_of;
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
  rank(conn, c, false);
  c.share_key = share_key(share, now_ms);
  rank(conn, c, true);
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
  // Raised at once (the places' policy only ever lowers it, as the address refills), also when the
  // request comes from a connection held under an account.
  Places::Node* w = c.network ? &widest(*c.network) : places_.find({proto::address_group(c.from, 0), {}, {}}, 1);
  if (w && !w->flag) {
    w->flag = true;
    places_.refile(*w);
  }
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
  auto a = addresses_.find(proto::address_group(from, 0));
  return a != addresses_.end() && slowed(a->second, now_ms);
}

ConnId RequestBudget::yielder(const Network& n, std::uint64_t now_ms) const {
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
  look(n.by_share, 0, false);
  look(n.sessions_by_share, static_cast<std::uint64_t>(limits_.session_spared), true);
  if (asker) return asker->id;
  // Then those without a session (none asked beyond its share), the newest first: a host
  // registered long ago outlasts an idle connection opened a moment ago; then sessions, alike.
  return n.newest_first.empty() ? *n.sessions_newest_first.begin() : *n.newest_first.begin();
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
    if (a.conns == 0 && level >= limits_.address_burst) {
      it = addresses_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tessary::relay
