/*
 * Keeps several linked maps in step: codes_ owns the record of a code, code_of_ leads from an
 * online connection to its code, sessions_ holds the pairs and sessions_of_ indexes them by
 * member. register_host puts a code online, connect begins sessions on it, and closed, release and
 * end_session undo this. join and leave tell the watch when a member's summary changes;
 * end_sessions_of does so itself for the connection that goes.
 */
#include "relay/registry.h"

#include <algorithm>

namespace tessary::relay {

Registry::Registry(Random random, Limits limits) : random_(std::move(random)), limits_(limits) {}

std::uint32_t Registry::fresh_code() {
  for (;;) {
    std::uint32_t r;
    random_(reinterpret_cast<std::uint8_t*>(&r), sizeof r);
    std::uint32_t code = 100000 + r % 900000;  // six digits, never a leading zero
    if (!codes_.contains(code)) return code;
  }
}

std::uint64_t Registry::fresh_session_id() {
  for (;;) {
    std::uint64_t id;
    random_(reinterpret_cast<std::uint8_t*>(&id), sizeof id);
    if (id != 0 && !sessions_.contains(id)) return id;
  }
}

Secret Registry::fresh_secret() {
  Secret s;
  random_(s.data(), s.size());
  return s;
}

Registered Registry::register_host(ConnId conn, const Peer& hello,
                                   std::optional<std::pair<std::uint32_t, Secret>> saved, bool rotate) {
  Registered out;
  // A second Register on one connection starts over: the code it held is given up, so that
  // one connection can't pile up codes.
  std::optional<std::uint32_t> previous;
  if (auto it = code_of_.find(conn); it != code_of_.end()) {
    previous = it->second;
    // Only taken offline for now: the saved pair may name this very code, and erasing it here
    // would lose the secret to compare with.
    codes_[it->second].online.reset();
    code_of_.erase(it);
  }
  Code* entry = nullptr;
  if (saved) {
    auto it = codes_.find(saved->first);
    if (it != codes_.end() && it->second.secret == saved->second) {
      entry = &it->second;
      out.code = it->first;
      if (entry->online && *entry->online != conn) {
        out.replaced = entry->online;
        // Without this entry, the replaced connection's later closed() finds no code and leaves
        // the new holder online.
        code_of_.erase(*entry->online);
      }
      if (rotate) {
        entry->secret = fresh_secret();
        ++entry->generation;
      }
    }
  }
  if (!entry) {
    out.code = fresh_code();
    entry = &codes_[out.code];
    entry->secret = fresh_secret();
  }
  // Dropped only once the new code is settled, so fresh_code can't draw the same number again.
  // entry stays valid, since erasing from a std::map leaves pointers to other elements alone.
  if (previous && *previous != out.code) codes_.erase(*previous);
  entry->online = conn;
  entry->peer = hello;
  code_of_[conn] = out.code;
  out.secret = entry->secret;
  out.waiting.assign(entry->waiting.begin(), entry->waiting.end());
  entry->waiting.clear();
  return out;
}

std::optional<Secret> Registry::rekey(ConnId conn, const Secret& secret) {
  auto it = code_of_.find(conn);
  if (it == code_of_.end()) return std::nullopt;
  Code& c = codes_[it->second];
  if (c.secret != secret) return std::nullopt;
  c.secret = fresh_secret();
  ++c.generation;
  return c.secret;
}

std::vector<std::uint64_t> Registry::release(ConnId conn) {
  std::vector<std::uint64_t> ended;
  auto it = code_of_.find(conn);
  if (it == code_of_.end()) return ended;
  codes_.erase(it->second);
  code_of_.erase(it);
  end_sessions_of(conn, ended);
  return ended;
}

std::variant<Granted, Refusal> Registry::connect(ConnId controller, std::uint32_t code,
                                                 const std::optional<Token>& resume, std::uint64_t now_ms,
                                                 std::string_view account) {
  auto& recent = controllers_[controller].recent;
  // A request leaves the window once its age reaches window_ms: with 1000, one made at 10 still
  // counts at 500 and is gone at 1010. Requests refused as RateLimited aren't recorded and don't
  // prolong the wait; those refused further down do count.
  std::erase_if(recent, [&](std::uint64_t t) { return now_ms - t >= limits_.window_ms; });
  if (recent.size() >= limits_.connects_per_window) return Refusal::RateLimited;
  recent.push_back(now_ms);

  auto it = codes_.find(code);
  if (it == codes_.end()) return Refusal::NotFound;
  Code& c = it->second;
  if (resume) {
    // Only a token still listed under an older generation is refused; one forgotten or never
    // issued is treated like no token at all.
    auto t = std::find_if(c.tokens.begin(), c.tokens.end(), [&](const auto& p) { return p.first == *resume; });
    // A token from before the host's last new secret: the host asked to void it.
    if (t != c.tokens.end() && t->second != c.generation) return Refusal::Revoked;
  }
  if (!c.online) {
    c.waiting.insert(controller);
    return Refusal::Offline;
  }
  ConnId host = *c.online;
  if (host == controller) return Refusal::Busy;  // a host can't be its own controller
  if (sessions_of_[host].size() >= limits_.sessions_per_host) return Refusal::Busy;

  Granted g;
  g.session_id = fresh_session_id();
  g.host = host;
  g.host_peer = c.peer;
  random_(g.resume.data(), g.resume.size());
  c.tokens.emplace_back(g.resume, c.generation);
  while (c.tokens.size() > limits_.tokens_per_code) c.tokens.pop_front();
  // Stored before the joins, because membership looks the account up in sessions_. The
  // pre-increment makes begun start at 1, which leaves 0 free to mean none found there.
  sessions_[g.session_id] = {host, controller, std::string(account), ++sessions_begun_};
  join(host, g.session_id);
  join(controller, g.session_id);
  return g;
}

Registry::Membership Registry::membership(ConnId conn) const {
  Membership m;
  auto it = sessions_of_.find(conn);
  if (it == sessions_of_.end()) return m;
  m.in_session = !it->second.empty();
  std::uint64_t first = 0;
  for (std::uint64_t id : it->second) {
    auto s = sessions_.find(id);
    if (s == sessions_.end() || s->second.account.empty()) continue;
    // The lowest begun wins, since the set is ordered by random id: with session 2 under tech and
    // session 3 under anna, the account is tech until session 2 ends.
    if (first == 0 || s->second.begun < first) {
      first = s->second.begun;
      m.account = s->second.account;
    }
  }
  return m;
}

void Registry::join(ConnId conn, std::uint64_t session) {
  if (!watch_) {
    sessions_of_[conn].insert(session);
    return;
  }
  const Membership before = membership(conn);
  sessions_of_[conn].insert(session);
  if (const Membership now = membership(conn); watch_ && now != before) watch_(conn, now);
}

void Registry::leave(ConnId conn, std::uint64_t session) {
  auto it = sessions_of_.find(conn);
  if (it == sessions_of_.end()) return;
  // Read before the erase and while sessions_ still has the session, or a change of account would
  // go unnoticed.
  const Membership before = watch_ ? membership(conn) : Membership{};
  it->second.erase(session);
  if (it->second.empty()) sessions_of_.erase(it);
  if (!watch_) return;
  if (const Membership now = membership(conn); now != before) watch_(conn, now);
}

void Registry::end_sessions_of(ConnId conn, std::vector<std::uint64_t>& ended) {
  auto it = sessions_of_.find(conn);
  if (it == sessions_of_.end()) return;
  for (std::uint64_t id : it->second) {
    auto s = sessions_.find(id);
    if (s == sessions_.end()) continue;
    // Only the other member leaves here: calling leave for conn would erase from the set being
    // walked. connect never pairs a connection with itself, so the two differ.
    leave(s->second.host == conn ? s->second.controller : s->second.host, id);
    sessions_.erase(s);
    ended.push_back(id);
  }
  sessions_of_.erase(it);
  if (watch_) watch_(conn, Membership{});
}

bool Registry::end_session(std::uint64_t id) {
  auto s = sessions_.find(id);
  if (s == sessions_.end()) return false;
  for (ConnId member : {s->second.host, s->second.controller}) leave(member, id);
  sessions_.erase(s);
  return true;
}

void Registry::take_offline(ConnId conn) {
  auto it = code_of_.find(conn);
  if (it == code_of_.end()) return;
  codes_[it->second].online.reset();
  went_offline_.push_back(it->second);
  code_of_.erase(it);
  // With offline_codes at 3 and five hosts gone in turn, the first two codes are forgotten. A
  // queued code that is online again is passed over.
  while (went_offline_.size() > limits_.offline_codes) {
    auto c = codes_.find(went_offline_.front());
    went_offline_.pop_front();
    if (c != codes_.end() && !c->second.online) codes_.erase(c);
  }
}

std::vector<std::uint64_t> Registry::closed(ConnId conn) {
  std::vector<std::uint64_t> ended;
  take_offline(conn);
  // Visits every code, as no index records where a connection waits; a returning host is then not
  // handed a closed one.
  for (auto& [code, c] : codes_) c.waiting.erase(conn);
  controllers_.erase(conn);
  end_sessions_of(conn, ended);
  return ended;
}

std::optional<Registry::Session> Registry::session(std::uint64_t id) const {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<ConnId> Registry::other_member(std::uint64_t id, ConnId from) const {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.host == from) return it->second.controller;
  if (it->second.controller == from) return it->second.host;
  return std::nullopt;
}

}  // namespace tessary::relay
