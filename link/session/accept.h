#pragma once
// Admitting sealed lane frames into a lane's reorder buffer while the lane is merged across
// the relay and the direct path. The video lane opens (and checks) each frame as it arrives;
// the control and bulk lanes hold frames sealed and open them in counter order on delivery.

#include <cstdint>
#include <map>
#include <vector>

#include "base/error.h"
#include "link/secure/frame.h"

namespace tessary::link {

// Most bytes a held lane may buffer for frames that arrived ahead of their turn on a path
// other than the relay.
inline constexpr std::size_t kMaxHeldBytes = 8u << 20;

struct PendingFrame {
  std::vector<std::uint8_t> bytes;  // sealed, or opened on an open-on-arrival lane
  std::uint64_t arrival = 0;        // microseconds since the link clock's epoch
  bool direct = false;              // came over a direct connection, not the relay
  bool keyframe = false;
};

// One lane's merge state.
struct LaneMergeState {
  LaneMergeState(FrameOpener o, bool open_on_arrival)
      : opener(std::move(o)),
        next(opener.mode() == ReplayMode::Strict ? opener.expected() : opener.next()),
        open_on_arrival(open_on_arrival) {}

  FrameOpener opener;
  std::uint64_t next;                            // counter of the next frame to deliver
  std::map<std::uint64_t, PendingFrame> held;    // reorder buffer, by counter
  std::size_t held_bytes = 0;
  bool open_on_arrival;
};

// Admits `frame` (a sealed unit without its length prefix) into `state`, drops it silently
// (stale, duplicate, replayed, over the hold limit), or fails.
Status accept_video_packet(LaneMergeState& state, bool direct, std::vector<std::uint8_t> frame,
                           std::uint64_t arrival);

}  // namespace tessary::link
