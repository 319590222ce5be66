#pragma once
// Failed sign-ins by user name over the last minute: five of them refuse the name's next
// sign-ins until the minute has passed. A name is kept only while it has a failure within the
// minute, and at most `capacity` names at once: past that, the name whose last failure is the
// oldest is forgotten first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessary::relay {

class SignInFailures {
 public:
  static constexpr std::size_t kPerMinute = 5;
  static constexpr std::uint64_t kMinuteMs = 60000;

  explicit SignInFailures(std::size_t capacity) : capacity_(capacity) {}
  SignInFailures(SignInFailures&&) = default;
  SignInFailures& operator=(SignInFailures&&) = default;

  // Whether `user` has had five failures within the minute before `now_ms`.
  bool refused(std::string_view user, std::uint64_t now_ms);
  void failed(std::string_view user, std::uint64_t now_ms);
  void forget(std::string_view user);
  std::size_t names() const { return index_.size(); }

 private:
  struct Entry {
    std::string user;
    std::array<std::uint64_t, kPerMinute> at{};  // oldest first
    std::size_t count = 0;
  };
  using Entries = std::list<Entry>;

  void expire(std::uint64_t now_ms);
  static void prune(Entry& e, std::uint64_t now_ms);
  void erase(Entries::iterator it);

  std::size_t capacity_;
  Entries by_last_failure_;  // the oldest last failure first
  std::unordered_map<std::string_view, Entries::iterator> index_;  // views of the entries' names
};

}  // namespace tessary::relay
