#pragma once
// Which path carries video and sound while a direct connection exists: round trips measured by
// probes on both paths, and the rules that move media between them. Pure logic on given
// instants, so the rules can be checked on a synthetic clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace tessary::link {

using Instant = std::chrono::steady_clock::time_point;

enum class MediaPath : std::uint8_t { Relay = 0, Direct = 1 };
const char* to_string(MediaPath p);

// The last round trips of one path and when its last echo came.
class PathStats {
 public:
  static constexpr std::size_t kMaxSamples = 40;
  static constexpr std::size_t kEnough = 3;

  void add(double rtt_ms, Instant at);
  bool enough() const { return samples_.size() >= kEnough; }
  std::size_t count() const { return samples_.size(); }
  // The smallest sample held; nullopt without samples.
  std::optional<double> smallest() const;
  // Smallest, but only once there are enough samples to trust it.
  std::optional<double> measured() const { return enough() ? smallest() : std::nullopt; }
  std::optional<Instant> last_echo() const { return last_echo_; }
  // The path counts as silent until its next echo.
  void forget_echo() { last_echo_.reset(); }

 private:
  std::deque<double> samples_;
  std::optional<Instant> last_echo_;
};

// How long a path may stay silent and still count as alive: four smallest round trips once
// measured, never under a second.
std::chrono::nanoseconds freshness_window(const PathStats& s);
bool path_is_fresh(const PathStats& s, Instant now);

// Round trip of an echo in milliseconds from the probe clock's microseconds; a `t` ahead of now
// (a confused or hostile peer) counts as zero rather than as a huge or negative time.
double echo_rtt_ms(std::uint64_t now_us, std::uint64_t t);

// A decision to move media, with what it was based on (for the log line).
struct MediaSwitch {
  MediaPath to = MediaPath::Relay;
  bool lost = false;  // the path was left because it failed: flow control restarts, keyframe asked
  std::optional<double> relay_ms;
  std::optional<double> direct_ms;
  bool operator==(const MediaSwitch&) const = default;
};

// The choice for one direct connection; a new connection starts a new one.
class PathChoice {
 public:
  static constexpr auto kHoldAfterLoss = std::chrono::seconds(5);
  static constexpr auto kBackToDirectAfter = std::chrono::seconds(2);
  static constexpr auto kRelayFasterFor = std::chrono::seconds(3);

  void echo(MediaPath path, double rtt_ms, Instant now);
  // The decision of one probe tick, if media should move.
  std::optional<MediaSwitch> tick(Instant now);
  // A write on the direct path failed: media leaves it at once, even when it already was on the
  // relay, and the direct path counts as silent until it answers again.
  MediaSwitch write_failed(Instant now);

  bool on_direct() const { return on_direct_; }
  const PathStats& stats(MediaPath p) const { return p == MediaPath::Direct ? direct_ : relay_; }

 private:
  MediaSwitch make(MediaPath to, bool lost) const;
  bool held(Instant since_start, std::chrono::nanoseconds d) const;

  PathStats relay_, direct_;
  bool on_direct_ = false;
  bool switched_once_ = false;
  std::optional<Instant> since_;
  std::optional<Instant> hold_until_;
};

}  // namespace tessary::link
