#pragma once
// The server role's door: who holds its slots, by address, and who gives one up to a newcomer once
// they are all held. A slot is a handshake in progress or an open connection; a closed connection
// holds none (it only answers late packets with its close) and is kept apart, oldest first, so
// that the endpoint can bound how many it keeps. The slots are shared out along the hierarchy of
// addresses (proto/address_shares.h), and only a handshake in progress may give one up, once it
// has run for a while: an honest one finishes in a round trip or two, so one that has run longer
// is likelier stalled than slow. An open connection is its owner's to judge, never the door's.
// No I/O and no lock here: the endpoint's mutex guards it. Internal to link/quic.

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "proto/address_shares.h"

namespace tessary::link::quic {

struct ConnImpl;

class Door {
 public:
  using Clock = std::chrono::steady_clock;

 private:
  struct Leaf {
    std::list<ConnImpl*> handshakes;  // of this network, oldest first
  };
  // The group holding most among those with a handshake in progress gives up first; among groups
  // holding as many, the one with more handshakes in progress.
  struct Policy {
    proto::ShareKey key(const proto::AddressGroup<Leaf>& g) const { return {g.marked > 0, g.held, g.marked}; }
    bool yields(const proto::AddressGroup<Leaf>& g) const { return g.marked > 0; }
    bool refresh(proto::AddressGroup<Leaf>&) { return false; }
  };
  using Shares = proto::AddressShares<Leaf, Policy>;

 public:
  // A server connection's entry in the door's books, kept in the connection.
  struct Seat {
    Shares::Node* group = nullptr;  // its network, while it holds a slot
    Clock::time_point since;        // its handshake's start
    std::string widest;             // its group of the widest level
    bool entered = false;           // a server connection, counted here until it retires
    bool slot = false;
    bool handshake = false;  // in progress, and so may give its slot up
    bool unproven = false;   // its client hasn't proven its address
    bool closing = false;
    std::list<ConnImpl*>::iterator in_group, in_all, in_unproven, in_closing;
  };

  std::size_t slots() const { return shares_.total(); }
  std::size_t handshakes() const { return handshakes_.size(); }
  std::size_t unproven() const { return unproven_.size(); }
  std::size_t closing() const { return closing_.size(); }
  // Slots held by the widest group of `path`, and its handshakes whose address isn't proven.
  std::size_t slots_of(const proto::AddressPath& path);
  std::size_t unproven_of(const proto::AddressPath& path) const;

  // A new server connection, its handshake starting at `now`, takes a slot.
  void enter(ConnImpl* c, const proto::AddressPath& path, bool proven, Clock::time_point now);
  // Its handshake ended: finished (it keeps its slot), failed or given up.
  void handshake_over(ConnImpl* c);
  // It closed: it gives its slot up and is kept as closing until it retires.
  void closed(ConnImpl* c);
  // It is forgotten.
  void retired(ConnImpl* c);

  // The handshake whose slot a newcomer from `path` whose address is proven takes, every slot
  // being held: the oldest of those not proven, if it has run for `grace` (its source may be
  // forged); else the oldest of the network holding most (proto::AddressShares), when the
  // newcomer's group holds at least two fewer and it has run for `grace`. Null: none.
  ConnImpl* yielder_for(const proto::AddressPath& path, Clock::time_point now, Clock::duration grace);
  // Whether a handshake in progress started less than `grace` ago.
  bool any_younger(Clock::time_point now, Clock::duration grace) const;
  ConnImpl* oldest_closing() const { return closing_.empty() ? nullptr : closing_.front(); }

 private:
  // Gives up its handshake and its slot, whatever it held.
  void release(ConnImpl* c);

  Shares shares_;
  std::list<ConnImpl*> handshakes_;  // in progress, oldest first
  std::list<ConnImpl*> unproven_;    // of those, whose address isn't proven, oldest first
  std::unordered_map<std::string, std::size_t> unproven_by_group_;  // by widest group
  std::list<ConnImpl*> closing_;  // oldest first
};

}  // namespace tessary::link::quic
