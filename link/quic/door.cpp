/*
 * Keeps count of slots, handshakes and closing connections, with each connection's own share
 * recorded in its seat. enter() fills the seat; handshake_over(), closed() and retired() undo it
 * in stages, each checking a flag first, so a stage may be skipped or repeated. Lists grow only at
 * the back, so the front is the oldest, and the stored iterators let a connection leave without a
 * search.
 */
#include "link/quic/door.h"

#include "link/quic/connection.h"

namespace tessary::link::quic {

std::size_t Door::slots_of(const proto::AddressPath& path) {
  const auto* g = shares_.find(path, 1);
  return g ? g->held : 0;
}

std::size_t Door::unproven_of(const proto::AddressPath& path) const {
  auto it = unproven_by_group_.find(path[0]);
  return it == unproven_by_group_.end() ? 0 : it->second;
}

void Door::enter(ConnImpl* c, const proto::AddressPath& path, bool proven, Clock::time_point now) {
  Seat& s = c->seat;
  s.entered = s.slot = s.handshake = true;
  s.since = now;
  s.in_all = handshakes_.insert(handshakes_.end(), c);
  s.widest = path[0];
  s.group = &shares_.group(path);
  s.in_group = s.group->leaf.handshakes.insert(s.group->leaf.handshakes.end(), c);
  // One more slot held and one more handshake in progress; the later calls take these back
  // separately, as (0, -1) and (-1, 0).
  shares_.change(*s.group, 1, 1);
  if (!proven) {
    s.unproven = true;
    s.in_unproven = unproven_.insert(unproven_.end(), c);
    ++unproven_by_group_[s.widest];
  }
}

void Door::handshake_over(ConnImpl* c) {
  Seat& s = c->seat;
  if (!s.handshake) return;
  s.handshake = false;
  handshakes_.erase(s.in_all);
  s.group->leaf.handshakes.erase(s.in_group);
  shares_.change(*s.group, 0, -1);
  if (s.unproven) {
    s.unproven = false;
    unproven_.erase(s.in_unproven);
    auto it = unproven_by_group_.find(s.widest);
    // Groups at zero are erased, so the map doesn't keep an entry for every source ever seen.
    if (it != unproven_by_group_.end() && --it->second == 0) unproven_by_group_.erase(it);
  }
}

void Door::release(ConnImpl* c) {
  Seat& s = c->seat;
  // Must come first: it still needs the group, which is cleared below.
  handshake_over(c);
  if (!s.slot) return;
  s.slot = false;
  shares_.change(*s.group, -1, 0);
  if (s.group->held == 0) shares_.prune(*s.group);
  s.group = nullptr;
}

void Door::closed(ConnImpl* c) {
  Seat& s = c->seat;
  if (!s.entered || s.closing) return;
  release(c);
  s.closing = true;
  s.in_closing = closing_.insert(closing_.end(), c);
}

void Door::retired(ConnImpl* c) {
  Seat& s = c->seat;
  if (!s.entered) return;
  release(c);
  s.entered = false;
  if (s.closing) {
    s.closing = false;
    closing_.erase(s.in_closing);
  }
}

bool Door::any_younger(Clock::time_point now, Clock::duration grace) const {
  // The back is the youngest: if it has run for the grace, so have all the others.
  return !handshakes_.empty() && now - handshakes_.back()->seat.since < grace;
}

ConnImpl* Door::yielder_for(const proto::AddressPath& path, Clock::time_point now, Clock::duration grace) {
  auto ran = [&](ConnImpl* c) { return now - c->seat.since >= grace; };
  // If the oldest unproven handshake is still within its grace, so are the rest, and the choice
  // falls to the groups.
  if (!unproven_.empty() && ran(unproven_.front())) return unproven_.front();
  // Only the group's oldest is looked at: were it younger than the grace, the newcomer is put off
  // and finds it older (or finished) when it comes back.
  auto* g = shares_.yielder_for(path);
  return g && ran(g->leaf.handshakes.front()) ? g->leaf.handshakes.front() : nullptr;
}

}  // namespace tessary::link::quic
