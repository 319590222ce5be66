#pragma once
// Failed sign-ins by user name: five of them within a minute refuse the name's next sign-ins.
//
// The count is kept in a fixed array of small counters, never per name: a name is hashed under a
// key drawn at the start (SipHash, 128 bits) to four positions in the array, each failure raises
// those of its counters that hold the least (conservative update), and the name's count is the
// least of them. Other names sharing a counter can only raise it, so a count may be overstated,
// never understated, and nothing done under other names takes a failure away: no name is ever
// forgotten, so no flood of names buys a guess. A flood can only lock names that never failed,
// and only once it is comparable to the array's size. Names with an account and names without
// are counted alike, so what is refused says nothing about which names exist.
//
// Failures fall into fixed minute-long windows (minute_windows.h: at most five answered in any
// minute, 155 in the worst hour); the array is kept twice, for the current window and the
// previous one, and a name is refused once the two hold five of its failures together. Nothing is
// ever taken off a counter: a good sign-in doesn't clear the name's failures, since lowering its
// counters would lower other names'.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "relay/minute_windows.h"

namespace tessary::relay {

class SignInFailures {
 public:
  static constexpr std::size_t kPerMinute = kFailuresPerMinute;
  static constexpr std::uint64_t kMinuteMs = kFailureWindowMs;
  static constexpr std::size_t kPositions = 4;  // counters per name
  // 2^24 counters of four bits a window, 8 MiB each, 16 MiB in all: it takes 1.3 million names
  // locked a minute (6.4 million wrong sign-ins, 13 times what 100 addresses may send) before 1 %
  // of names that never failed are refused.
  static constexpr unsigned kCountersLog2 = 24;
  using Key = std::array<std::uint8_t, 16>;

  // Allocates and zeroes both windows now, so that their memory is held from the start.
  // `counters_log2` (1 to 32): counters a window, as a power of two.
  explicit SignInFailures(const Key& key, unsigned counters_log2 = kCountersLog2);

  // Whether `user`'s failures in the current and previous windows of `now_ms` reach five.
  bool refused(std::string_view user, std::uint64_t now_ms);
  void failed(std::string_view user, std::uint64_t now_ms);
  // What the array holds, both windows.
  std::size_t bytes() const { return windows_[0].size() + windows_[1].size(); }

 private:
  using Positions = std::array<std::uint32_t, kPositions>;
  Positions positions(std::string_view user) const;
  void advance(std::uint64_t now_ms);
  static unsigned least(const std::vector<std::uint8_t>& w, const Positions& at);

  Key key_;
  unsigned shift_;  // a 32-bit word shifted right by this is a position
  std::array<std::vector<std::uint8_t>, 2> windows_;  // two counters a byte
  std::array<bool, 2> touched_{};                     // whether a window holds anything to zero
  MinuteWindows clock_;                               // which of `windows_` is current
};

}  // namespace tessary::relay
