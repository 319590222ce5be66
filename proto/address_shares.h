#pragma once
// Places (or slots) shared out along the hierarchy of addresses (proto/address_group.h). Once
// every place is held, a newcomer comes in only in place of one held under the group holding
// most, taken level by level: among the widest groups first, where the newcomer's group must hold
// at least two fewer than the group holding most (one fewer would only swap the two: the one put
// out comes back and takes its place back); failing that, among the groups within its own, and so
// down to single networks. So a stranger with a whole IPv6 /48 gets what one with an IPv4 address
// gets, and shutting newcomers out takes about as many addresses (of that first level) as there are
// places, whatever a few of them hold.
//
// The owner says, through its policy, which group gives up first among those holding as many (the
// order is exact however many are tied), and which groups have anything to give up at all. No I/O
// and no lock here: the owner guards it.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "proto/address_group.h"

namespace tessary::proto {

using AddressPath = std::array<std::string, kAddressLevels>;
// A group's rank among its siblings: the larger gives up first.
using ShareKey = std::tuple<std::size_t, std::size_t, std::size_t>;

template <class Leaf, class Policy>
class AddressShares;

// One group of addresses and what is held within it.
template <class Leaf>
struct AddressGroup {
  AddressGroup* parent = nullptr;
  std::size_t level = 0;  // 0 the whole; kAddressLevels a group of the narrowest level
  std::string key;
  std::size_t held = 0;    // places held within
  std::size_t marked = 0;  // of them, those the owner marked (its policy says what that means)
  bool flag = false;       // the owner's, for its policy
  Leaf leaf{};             // the owner's, at the narrowest level

 private:
  template <class L, class P>
  friend class AddressShares;
  std::unordered_map<std::string, std::unique_ptr<AddressGroup>> children;
  std::set<std::pair<ShareKey, AddressGroup*>, std::greater<>> order;  // children holding any, first to give up first
  ShareKey filed_as{};
  bool filed = false;
};

// `Leaf` is the owner's state of one group of the narrowest level. `Policy` has:
//   ShareKey key(const AddressGroup<Leaf>&) const   a group's rank among its siblings
//   bool yields(const AddressGroup<Leaf>&) const    whether a group (ranked first) has a place it
//                                                   may give up; one ranked below such a group
//                                                   that can't, can't either
//   bool refresh(AddressGroup<Leaf>&)               called on a group about to be picked: true
//                                                   when the owner changed what its key depends
//                                                   on (it is ranked anew and the pick looked at
//                                                   again)
template <class Leaf, class Policy>
class AddressShares {
 public:
  using Node = AddressGroup<Leaf>;

  explicit AddressShares(Policy policy = {}) : policy_(std::move(policy)) {}
  AddressShares(const AddressShares&) = delete;
  AddressShares& operator=(const AddressShares&) = delete;

  std::size_t total() const { return root_.held; }
  Policy& policy() { return policy_; }

  // The narrowest group of `path`, made (holding nothing) when missing.
  Node& group(const AddressPath& path) {
    Node* at = &root_;
    for (std::size_t l = 0; l < kAddressLevels; ++l) {
      auto& child = at->children[path[l]];
      if (!child) {
        child = std::make_unique<Node>();
        child->parent = at;
        child->level = l + 1;
        child->key = path[l];
      }
      at = child.get();
    }
    return *at;
  }
  // The group of `path` at `level` (1 the widest, kAddressLevels the narrowest); nullptr when
  // nothing of it is kept.
  Node* find(const AddressPath& path, std::size_t level = kAddressLevels) {
    Node* at = &root_;
    for (std::size_t l = 0; l < level && at; ++l) {
      auto it = at->children.find(path[l]);
      at = it == at->children.end() ? nullptr : it->second.get();
    }
    return at;
  }

  // Places (and marked places) held by the narrowest group `g`, and so by each group above it.
  void change(Node& g, long held, long marked) {
    for (Node* n = &g; n; n = n->parent) {
      n->held = static_cast<std::size_t>(static_cast<long>(n->held) + held);
      n->marked = static_cast<std::size_t>(static_cast<long>(n->marked) + marked);
      refile(*n);
    }
  }
  // Ranks `n` anew among its siblings, after the owner changed what its key depends on.
  void refile(Node& n) {
    if (!n.parent) return;
    if (n.filed) n.parent->order.erase({n.filed_as, &n});
    n.filed = n.held > 0;
    if (n.filed) {
      n.filed_as = policy_.key(n);
      n.parent->order.insert({n.filed_as, &n});
    }
  }
  // Forgets the narrowest group `g` and the groups above it that are left with nothing, once `g`
  // holds no place and the owner keeps nothing in its leaf.
  void prune(Node& g) {
    Node* n = &g;
    while (n->parent && n->held == 0 && n->children.empty()) {
      Node* up = n->parent;
      if (n->filed) up->order.erase({n->filed_as, n});
      up->children.erase(n->key);
      n = up;
    }
  }

  // The narrowest group a newcomer of `path` takes a place from, once every place is held;
  // nullptr when it is refused.
  Node* yielder_for(const AddressPath& path) {
    Node* at = &root_;
    for (std::size_t l = 0; l < kAddressLevels; ++l) {
      Node* most = first(*at);
      if (!most) return nullptr;
      auto it = at->children.find(path[l]);
      Node* mine = it == at->children.end() ? nullptr : it->second.get();
      if ((mine ? mine->held : 0) + 2 <= most->held) return narrowest_under(most);
      if (!mine) return nullptr;
      at = mine;
    }
    return nullptr;
  }
  // The narrowest group holding most, level by level (under `from`, the whole when null);
  // nullptr when none may give a place up.
  Node* most(Node* from = nullptr) {
    Node* n = first(from ? *from : root_);
    return n ? narrowest_under(n) : nullptr;
  }

 private:
  Node* first(Node& parent) {
    for (;;) {
      if (parent.order.empty()) return nullptr;
      Node* n = parent.order.begin()->second;
      if (policy_.refresh(*n)) {
        refile(*n);
        continue;
      }
      return policy_.yields(*n) ? n : nullptr;
    }
  }
  Node* narrowest_under(Node* n) {
    while (n && n->level < kAddressLevels) n = first(*n);
    return n;
  }

  Policy policy_;
  Node root_;
};

}  // namespace tessary::proto
