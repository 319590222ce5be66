/*
 * Turns each controller stamp into a verdict, late or on time, carrying the baseline and the start
 * of lateness in HostClock from call to call; nothing here locks, so calls on one clock must not
 * overlap.
 */
#include "link/host/clock.h"

#include <algorithm>

#include "base/log.h"

namespace tessary::link::host {

namespace {

constexpr const char* kClockLog = "tessary_link::host::clock";

std::uint64_t micros_between(ClockInstant from, ClockInstant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// Two's-complement arithmetic on stamps that may come from anywhere.
std::int64_t wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

bool observe_remote_time(HostClock& c, std::uint64_t t, ClockInstant now) {
  std::uint64_t host = micros_between(c.base, now);
  std::int64_t sample = wrap(host - t);
  std::int64_t candidate = sample;
  if (c.last_update) {
    // One microsecond per elapsed millisecond: a baseline of 20,000 becomes 22,000 after 2 s, and
    // a sample of 2,520,000 is then 2,498,000 behind, which is late.
    std::uint64_t decay = micros_between(*c.last_update, now) / 1000;
    std::int64_t decayed = wrap(static_cast<std::uint64_t>(c.baseline) + decay);
    candidate = std::min(decayed, sample);
  }
  // candidate <= sample, so the unsigned difference is exact.
  std::uint64_t lateness = static_cast<std::uint64_t>(sample) - static_cast<std::uint64_t>(candidate);
  bool late = false;
  if (lateness > static_cast<std::uint64_t>(kLateThresholdUs)) {
    // Counted from the first late stamp of the run; exactly 5 s is still late.
    ClockInstant start = c.late_since.value_or(now);
    if (now - start <= kResyncAfter) {
      c.late_since = start;
      late = true;
    } else {
      TLOG_WARN(kClockLog, "input has been arriving late for {}, the network path got slower: resynchronizing",
                "5s");
      candidate = sample;
      c.late_since.reset();
    }
  } else {
    c.late_since.reset();
  }
  c.baseline = candidate;
  c.last_update = now;
  return late;
}

}  // namespace tessary::link::host
