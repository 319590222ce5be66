#pragma once
// The relay's places, shared out along the hierarchy of addresses (proto/address_shares.h): once
// every place is held, a newcomer comes in only in place of a connection of the group holding
// most, level by level (an IPv4 address, or an IPv6 /48, then its /56, then its /64), and only
// when its own group holds at least two fewer. So a stranger with a /48 gets what one with an IPv4
// address gets, and shutting newcomers out takes about as many addresses (IPv4, or IPv6 /48s) as
// there are places, whatever a few of them carry or ask.
//
// Where technicians sign in with accounts, the sessions they begin (the controller's connection
// and the host's) are held apart, by account: no anonymous newcomer takes their places, and
// accounts share what they may hold among themselves the same way, the account holding most giving
// up first. No I/O here.

#include <cstddef>

#include "proto/address_shares.h"

namespace tessary::relay {

// The places the relay's connections may hold, of the `allowed` its endpoint admits (handshakes
// included): a sixteenth stays free so that newcomers can finish their handshakes and be judged.
std::size_t places_for(std::size_t allowed);

// Of `places`, those the sessions of signed-in technicians may hold, which no anonymous newcomer
// takes: an eighth stays for anonymous connections, so that hosts can register and technicians
// come in to sign in, whatever the accounts hold.
std::size_t signed_in_places(std::size_t places);

// Which group gives up a place among those holding as many: one holding a connection without a
// session (marked) first, and among those one past its request budget (the owner's `flag`, kept
// at the widest level, where the budget is). While the places are few, an honest session's
// address ties with idle newcomers', and a NAT of consoles within its budget with flooders holding
// as many. Every group holding a place may give one up.
//
// Being past the budget ends with time alone, as the address refills: `Past` (bool(const Group&),
// asked of a widest group) says whether it still is, and a group found no longer past is ranked
// anew when it comes up to be picked. The owner raises the flag itself, at once, when a group
// goes past: a flag is then never low where it should be high, and a stale high one only ever
// ranks its group too early, so the first after the look is the right one.
template <class Leaf, class Past>
struct PlacePolicy {
  Past past;

  proto::ShareKey key(const proto::AddressGroup<Leaf>& g) const { return {g.held, g.marked > 0, g.flag}; }
  bool yields(const proto::AddressGroup<Leaf>& g) const { return g.held > 0; }
  bool refresh(proto::AddressGroup<Leaf>& g) {
    if (g.level != 1 || !g.flag || past(g)) return false;
    g.flag = false;
    return true;
  }
};

// Among accounts, the one holding most gives up first; all of an account's places may be given up.
template <class Leaf>
struct AccountPolicy {
  proto::ShareKey key(const proto::AddressGroup<Leaf>& g) const { return {g.held, 0, 0}; }
  bool yields(const proto::AddressGroup<Leaf>& g) const { return g.held > 0; }
  bool refresh(proto::AddressGroup<Leaf>&) { return false; }
};

}  // namespace tessary::relay
