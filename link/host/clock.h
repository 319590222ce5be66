#pragma once
// The host clock of a session: judges whether the controller's input arrives late without
// synchronising the two clocks. It keeps the smallest recent (host time - controller time),
// letting it creep up by 1 ms per second so a slower path is followed slowly; input more than
// 2 s behind that baseline is late, until the delay shrinks again or 5 s of lateness show the
// path got slower for good and the baseline jumps to it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tessary::link::host {

using ClockInstant = std::chrono::steady_clock::time_point;

inline constexpr std::int64_t kLateThresholdUs = 2'000'000;
inline constexpr std::chrono::seconds kResyncAfter{5};

struct HostClock {
  explicit HostClock(ClockInstant start) : base(start) {}
  ClockInstant base;
  std::int64_t baseline = 0;  // microseconds; read only once last_update is set
  std::optional<ClockInstant> last_update;
  std::optional<ClockInstant> late_since;
};

// One stamp `t` (the controller's microseconds) seen at `now`: whether it is late. Any stamp is
// accepted; the arithmetic wraps instead of overflowing.
bool observe_remote_time(HostClock& clock, std::uint64_t t, ClockInstant now);

}  // namespace tessary::link::host
