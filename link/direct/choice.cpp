/*
 * Keeps recent round trips of the relay and the direct path and decides which of the two carries
 * media. Echoes fill the samples, then each tick weighs freshness and smallest round trips and
 * returns a switch only when media should move. `since_` times the condition that would cause the
 * next move, so a switch or a break in that condition clears it, while `hold_until_` bars the
 * direct path for a while after a loss.
 */
#include "link/direct/choice.h"

#include <algorithm>

namespace tessary::link {

const char* to_string(MediaPath p) { return p == MediaPath::Direct ? "Direct" : "Relay"; }

void PathStats::add(double rtt_ms, Instant at) {
  if (samples_.size() == kMaxSamples) samples_.pop_front();
  samples_.push_back(rtt_ms);
  last_echo_ = at;
}

std::optional<double> PathStats::smallest() const {
  if (samples_.empty()) return std::nullopt;
  return *std::min_element(samples_.begin(), samples_.end());
}

std::chrono::nanoseconds freshness_window(const PathStats& s) {
  constexpr std::chrono::nanoseconds floor = std::chrono::seconds(1);
  auto m = s.measured();
  if (!m) return floor;
  // Milliseconds become nanoseconds here: 400 ms gives a 1.6 s window, while 100 ms gives 0.4 s
  // and the floor wins.
  auto four = std::chrono::nanoseconds(static_cast<std::int64_t>(*m * 4 * 1e6));
  return four > floor ? four : floor;
}

bool path_is_fresh(const PathStats& s, Instant now) {
  auto last = s.last_echo();
  if (!last) return false;
  auto silent = now > *last ? now - *last : std::chrono::nanoseconds(0);
  // Silence equal to the window is already stale.
  return silent < freshness_window(s);
}

double echo_rtt_ms(std::uint64_t now_us, std::uint64_t t) {
  // Compared before subtracting, since the unsigned difference would wrap.
  return t >= now_us ? 0.0 : static_cast<double>(now_us - t) / 1000.0;
}

void PathChoice::echo(MediaPath path, double rtt_ms, Instant now) {
  (path == MediaPath::Direct ? direct_ : relay_).add(rtt_ms, now);
}

MediaSwitch PathChoice::make(MediaPath to, bool lost) const {
  return MediaSwitch{to, lost, relay_.measured(), direct_.measured()};
}

bool PathChoice::held(Instant now, std::chrono::nanoseconds d) const { return since_ && now - *since_ >= d; }

std::optional<MediaSwitch> PathChoice::tick(Instant now) {
  bool direct_fresh = path_is_fresh(direct_, now);
  bool relay_measured = relay_.enough() && path_is_fresh(relay_, now);
  if (on_direct_) {
    if (!direct_fresh) {
      on_direct_ = false;
      since_.reset();
      hold_until_ = now + kHoldAfterLoss;
      return make(MediaPath::Relay, true);
    }
    if (direct_.enough() && relay_measured) {
      // Both values exist because `enough()` held for each path. Against a 20 ms relay the direct
      // path must exceed 25 ms to lose, against an 80 ms relay 88 ms.
      double r = *relay_.smallest(), d = *direct_.smallest();
      // Small differences are noise; only a clear and lasting lead of the relay moves media back.
      if (d > r + std::max(0.1 * r, 5.0)) {
        if (!since_) since_ = now;
        if (held(now, kRelayFasterFor)) {
          on_direct_ = false;
          since_.reset();
          return make(MediaPath::Relay, false);
        }
        return std::nullopt;
      }
    }
    since_.reset();
    return std::nullopt;
  }
  // A stale or unmeasured relay can't veto the move.
  bool good = direct_.enough() && direct_fresh && (!hold_until_ || now >= *hold_until_) &&
              !(relay_measured && *relay_.smallest() + 2.0 < *direct_.smallest());
  if (good) {
    if (!since_) since_ = now;
    // The first move is immediate; returns after a fallback need the condition to last.
    if (!switched_once_ || held(now, kBackToDirectAfter)) {
      switched_once_ = true;
      on_direct_ = true;
      since_.reset();
      return make(MediaPath::Direct, false);
    }
    return std::nullopt;
  }
  since_.reset();
  return std::nullopt;
}

MediaSwitch PathChoice::write_failed(Instant now) {
  // The samples stay, so the old smallest round trip still sets the freshness window and is still
  // reported in the switch.
  direct_.forget_echo();
  on_direct_ = false;
  since_.reset();
  hold_until_ = now + kHoldAfterLoss;
  return make(MediaPath::Relay, true);
}

}  // namespace tessary::link
