#pragma once
// The host's screens, in the one order that both the controller's display index and the
// capture's screen index follow: primary first, then left to right, then top to bottom.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "proto/host_records.h"

namespace tessary::app::host {

// One monitor as the display server lists it, in its own order.
struct Monitor {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // None when the server couldn't say; then the monitor at (0, 0) counts as primary.
  std::optional<bool> primary;
};

bool monitor_is_primary(const Monitor& m);
// Whether a comes before b: primary first, then by left edge, then by top edge.
bool order_monitors(const Monitor& a, const Monitor& b);
// Stable-sorts and numbers the monitors.
std::vector<proto::DisplayInfo> order_displays(std::vector<Monitor> monitors);

// The monitors of the X display named by DISPLAY (Xlib's rules), ordered. Each rectangle is
// clipped to the root window and empty ones are dropped; without RandR monitors the root
// window is the one display. An error when the display can't be reached.
Result<std::vector<proto::DisplayInfo>> list_displays();
// Never fails: an unreachable display gives an empty list.
std::vector<proto::DisplayInfo> enumerate_displays();

}  // namespace tessary::app::host
