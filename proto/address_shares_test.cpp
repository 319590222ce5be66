// Places shared out along the hierarchy of addresses, on their own: who a newcomer takes a place
// from once every place is held.
#include "proto/address_shares.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::proto {
namespace {

struct Leaf {};
// Most held first; among equals, one the owner flagged (a stand-in for "idle" or "past its
// budget"); groups with nothing marked give nothing up when `marked_only`.
struct Policy {
  bool marked_only = false;
  ShareKey key(const AddressGroup<Leaf>& n) const {
    return marked_only ? ShareKey{n.marked > 0, n.held, n.flag} : ShareKey{n.held, n.flag, 0};
  }
  bool yields(const AddressGroup<Leaf>& n) const { return !marked_only || n.marked > 0; }
  bool refresh(AddressGroup<Leaf>&) { return false; }
};
using Shares = AddressShares<Leaf, Policy>;

AddressPath at(const char* text) { return address_path(*IpAddr::parse(text)); }

void hold(Shares& s, const char* ip, std::size_t n, std::size_t marked = 0) {
  s.change(s.group(at(ip)), static_cast<long>(n), static_cast<long>(marked));
}

std::string name_of(Shares::Node* n) {
  if (!n) return "refused";
  const std::string& k = n->key;
  const auto* b = reinterpret_cast<const unsigned char*>(k.data()) + 1;
  if (k[0] == '4') return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                          std::to_string(b[3]);
  IpAddr ip;
  ip.v6 = true;
  for (std::size_t i = 0; i < 8; ++i) ip.bytes[i] = b[i];
  return ip.to_string();
}

TEST(AddressShares, ANewcomerTakesFromTheGroupHoldingMostLevelByLevel) {
  struct Holding {
    const char* ip;
    std::size_t n;
  };
  struct Case {
    const char* what;
    std::vector<Holding> held;
    const char* newcomer;
    const char* takes_from;  // the narrowest group, or "refused"
  };
  const Case cases[] = {
      {"an IPv4 address two fewer than the most", {{"10.0.0.1", 5}, {"10.0.0.2", 3}}, "10.0.0.2", "10.0.0.1"},
      {"one fewer only swaps", {{"10.0.0.1", 5}, {"10.0.0.2", 4}}, "10.0.0.2", "refused"},
      {"the address holding most itself", {{"10.0.0.1", 5}}, "10.0.0.1", "refused"},
      {"a fresh address, from the one holding most", {{"10.0.0.1", 4}, {"10.0.0.2", 3}}, "10.0.0.9", "10.0.0.1"},
      // Under one address each, the newcomer would take from 10.0.0.1: its site holds more.
      {"a /56's networks are one site",
       {{"10.0.0.1", 10}, {"2001:db8::1", 5}, {"2001:db8:0:1::1", 4}, {"2001:db8:0:ff::1", 3}},
       "2001:db8:0:2::1", "2001:db8::"},
      {"the office keeps its places beside a /56",
       {{"2001:db8:1::1", 40}, {"2001:db8::1", 25}, {"2001:db8:0:1::1", 20}, {"2001:db8:0:2::1", 15}},
       "2001:db8:0:3::1", "2001:db8::"},
      {"the office's newcomer takes from the site holding most",
       {{"2001:db8:1::1", 40}, {"2001:db8::1", 25}, {"2001:db8:0:1::1", 20}, {"2001:db8:0:2::1", 15}},
       "2001:db8:1::2", "2001:db8::"},
      {"within the site, from its /56 holding most",
       {{"2001:db8::1", 2}, {"2001:db8:0:100::1", 9}, {"10.0.0.1", 11}}, "2001:db8::2", "2001:db8:0:100::"},
      {"within its /56, from its /64 holding most",
       {{"2001:db8::1", 1}, {"2001:db8:0:1::1", 9}, {"10.0.0.1", 10}}, "2001:db8::2", "2001:db8:0:1::"},
      {"a mapped IPv4 client is its address", {{"10.0.0.1", 5}, {"10.0.0.2", 3}}, "::ffff:10.0.0.2", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    Shares s;
    for (const auto& h : c.held) hold(s, h.ip, h.n);
    EXPECT_EQ(name_of(s.yielder_for(at(c.newcomer))), c.takes_from) << c.what;
  }
}

// Ties are the normal state once places are shared out: the owner's pick among them is exact,
// however many hold as many.
TEST(AddressShares, TheOwnersPickAmongEqualsIsExact) {
  Shares s;
  for (int i = 0; i < 500; ++i) hold(s, ("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str(), 2);
  auto& flagged = s.group(at("10.1.1.249"));
  flagged.flag = true;
  s.refile(flagged);
  EXPECT_EQ(s.yielder_for(at("10.9.9.9")), &flagged);
  flagged.flag = false;
  s.refile(flagged);
  EXPECT_NE(s.yielder_for(at("10.9.9.9")), nullptr);
  EXPECT_EQ(s.total(), 1000u);
}

// A policy under which only marked places may be given up: the group holding most among those
// with any, and a group with none gives up nothing however much it holds.
TEST(AddressShares, OnlyGroupsWithMarkedPlacesGiveUp) {
  Shares s(Policy{true});
  hold(s, "10.0.0.1", 200);
  hold(s, "10.0.0.2", 30, 1);
  hold(s, "2001:db8::1", 20, 20);
  EXPECT_EQ(name_of(s.yielder_for(at("10.0.0.9"))), "10.0.0.2");
  hold(s, "10.0.0.2", -1, -1);
  EXPECT_EQ(name_of(s.yielder_for(at("10.0.0.9"))), "2001:db8::");
  EXPECT_EQ(name_of(s.most()), "2001:db8::");
}

TEST(AddressShares, GroupsHoldingNothingAreForgotten) {
  Shares s;
  auto& g = s.group(at("2001:db8::1"));
  s.change(g, 3, 0);
  s.change(g, -3, 0);
  s.prune(g);
  EXPECT_EQ(s.find(at("2001:db8::1"), 1), nullptr);
  EXPECT_EQ(s.total(), 0u);
  EXPECT_EQ(s.most(), nullptr);
}

}  // namespace
}  // namespace tessary::proto
