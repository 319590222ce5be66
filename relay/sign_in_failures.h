#pragma once
// Failed sign-ins by user name over the last minute: five of them refuse the name's next
// sign-ins until the minute has passed. A name is kept only while it has a failure within the
// minute, and at most `capacity` names at once. Past that, a name below its lock is forgotten
// to make room (the one whose last failure is the oldest first), but a locked name never is
// before its lock ends: forgetting it would buy five more guesses. When every name kept is
// locked, a name the table can't hold is refused as if locked. Names with an account and names
// without share the table and its rules, so what is kept or refused says nothing about the name.
//
// A name is kept as a 64-bit hash under a key drawn at the start (SipHash), not as its bytes:
// every entry takes the same few bytes however long the name, and nobody can choose names that
// meet in one slot of the index or share a count.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tessary::relay {

class SignInFailures {
 public:
  static constexpr std::size_t kPerMinute = 5;
  static constexpr std::uint64_t kMinuteMs = 60000;
  using Key = std::array<std::uint8_t, 16>;

  // `capacity` is at least 1.
  SignInFailures(std::size_t capacity, const Key& key);
  SignInFailures(SignInFailures&&) = default;
  SignInFailures& operator=(SignInFailures&&) = default;

  // Whether `user` has had five failures within the minute before `now_ms`, or isn't kept and
  // can't be because every name kept is locked.
  bool refused(std::string_view user, std::uint64_t now_ms);
  void failed(std::string_view user, std::uint64_t now_ms);
  void forget(std::string_view user);
  std::size_t names() const { return index_.size(); }
  std::size_t locked() const { return lock_ends_.size(); }

 private:
  // Between calls an entry is locked exactly when it holds five failures: it is then in
  // `locked_`, and its lock's end, its first failure's minute, in `lock_ends_`.
  struct Entry {
    std::uint64_t name = 0;
    std::array<std::uint64_t, kPerMinute> at{};  // oldest first
    std::size_t count = 0;                       // never 0 while the entry is kept
  };
  using Entries = std::list<Entry>;
  using LockEnd = std::pair<std::uint64_t, std::uint64_t>;  // (end, name)

  std::uint64_t hash(std::string_view user) const;
  void expire(std::uint64_t now_ms);
  static void prune(Entry& e, std::uint64_t now_ms);
  static LockEnd lock_end(const Entry& e) { return {e.at[0] + kMinuteMs, e.name}; }
  // Before an entry's failures change: takes its lock's end out of the order, if it has one, and
  // says whether it had.
  bool release(Entries::iterator it);
  // After: puts the entry where its count says (gone at 0, locked at five).
  void settle(Entries::iterator it, bool was_locked);
  void erase(Entries::iterator it);

  std::size_t capacity_;
  Key key_;
  Entries below_;   // below their lock, the oldest last failure (or end of lock) first
  Entries locked_;  // in no order: `lock_ends_` orders them
  std::set<LockEnd> lock_ends_;
  std::unordered_map<std::uint64_t, Entries::iterator> index_;
};

}  // namespace tessary::relay
