#pragma once
// Failed sign-ins by user name over the last minute: five of them refuse the name's next
// sign-ins until the minute has passed. A name is kept only while it has a failure within the
// minute, and at most `capacity` names at once: past that, the name whose last failure is the
// oldest is forgotten first. Names with an account and names without share the table and its
// order, so whether a count is forgotten says nothing about the name.
//
// A name is kept as a 64-bit hash under a key drawn at the start (SipHash), not as its bytes:
// every entry takes the same few bytes however long the name, and nobody can choose names that
// meet in one slot of the index or share a count.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>

namespace tessary::relay {

class SignInFailures {
 public:
  static constexpr std::size_t kPerMinute = 5;
  static constexpr std::uint64_t kMinuteMs = 60000;
  using Key = std::array<std::uint8_t, 16>;

  SignInFailures(std::size_t capacity, const Key& key);
  SignInFailures(SignInFailures&&) = default;
  SignInFailures& operator=(SignInFailures&&) = default;

  // Whether `user` has had five failures within the minute before `now_ms`.
  bool refused(std::string_view user, std::uint64_t now_ms);
  void failed(std::string_view user, std::uint64_t now_ms);
  void forget(std::string_view user);
  std::size_t names() const { return index_.size(); }

 private:
  struct Entry {
    std::uint64_t name = 0;
    std::array<std::uint64_t, kPerMinute> at{};  // oldest first
    std::size_t count = 0;                       // never 0 while the entry is kept
  };
  using Entries = std::list<Entry>;

  std::uint64_t hash(std::string_view user) const;
  void expire(std::uint64_t now_ms);
  static void prune(Entry& e, std::uint64_t now_ms);
  void erase(Entries::iterator it);

  std::size_t capacity_;
  Key key_;
  Entries by_last_failure_;  // the oldest last failure first
  std::unordered_map<std::uint64_t, Entries::iterator> index_;
};

}  // namespace tessary::relay
