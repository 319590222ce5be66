#pragma once
// The relay's places, shared out by address. Once every place is held, a newcomer comes in only
// in place of a connection of the address holding most, and only when its own address holds at
// least two fewer (one fewer would only swap the two: the connection closed comes back and takes
// the place back). Shutting newcomers out then takes about as many addresses as there are places,
// whatever the connections of a few addresses carry or ask. No I/O here.

#include <cstddef>
#include <functional>
#include <iterator>
#include <set>
#include <unordered_map>
#include <utility>

namespace tessary::relay {

// The places the relay's connections may hold, of the `allowed` its endpoint admits (handshakes
// included): a sixteenth stays free so that newcomers can finish their handshakes and be judged.
std::size_t places_for(std::size_t allowed);

// How many places each holder (an address, as the caller keeps it) holds, ordered by it.
template <class Holder>
class PlaceShares {
 public:
  // Ties between holders of the most places looked at for the caller's order among them.
  static constexpr std::size_t kTiesLooked = 64;

  void add(Holder* h) {
    auto& n = held_[h];
    if (n > 0) order_.erase({n, h});
    order_.insert({++n, h});
    ++total_;
  }
  // One place given up by `h`, which holds one.
  void remove(Holder* h) {
    auto it = held_.find(h);
    if (it == held_.end()) return;
    order_.erase({it->second, h});
    if (--it->second == 0)
      held_.erase(it);
    else
      order_.insert({it->second, h});
    --total_;
  }
  std::size_t held(Holder* h) const {
    auto it = held_.find(h);
    return it == held_.end() ? 0 : it->second;
  }
  std::size_t total() const { return total_; }

  // The holder of most places (nullptr when none holds any); among those holding as many, of the
  // first kTiesLooked the one `rank` puts first (lowest; 0 ends the look).
  Holder* most(const std::function<int(Holder*)>& rank = {}) const {
    if (order_.empty()) return nullptr;
    const std::size_t top = order_.begin()->first;
    Holder* best = order_.begin()->second;
    if (!rank) return best;
    int best_rank = rank(best);
    std::size_t looked = 1;
    for (auto it = std::next(order_.begin()); best_rank > 0 && it != order_.end() && it->first == top &&
                                              looked < kTiesLooked;
         ++it, ++looked)
      if (const int r = rank(it->second); r < best_rank) {
        best = it->second;
        best_rank = r;
      }
    return best;
  }
  // Whether a newcomer of `h` comes in in place of one of `most`'s connections.
  bool yields_to(Holder* most, Holder* h) const { return most != nullptr && held(h) + 2 <= held(most); }

 private:
  std::unordered_map<Holder*, std::size_t> held_;
  std::set<std::pair<std::size_t, Holder*>, std::greater<>> order_;  // most first
  std::size_t total_ = 0;
};

}  // namespace tessary::relay
