#include "app/host/capture/displays.h"

#include <algorithm>

namespace tessary::app::host {

bool monitor_is_primary(const Monitor& m) {
  if (m.primary) return *m.primary;
  return m.x == 0 && m.y == 0;
}

bool order_monitors(const Monitor& a, const Monitor& b) {
  bool pa = monitor_is_primary(a), pb = monitor_is_primary(b);
  if (pa != pb) return pa;
  if (a.x != b.x) return a.x < b.x;
  return a.y < b.y;
}

std::vector<proto::DisplayInfo> order_displays(std::vector<Monitor> monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), order_monitors);
  std::vector<proto::DisplayInfo> out;
  for (std::size_t i = 0; i < monitors.size() && i < 256; ++i) {
    const Monitor& m = monitors[i];
    out.push_back({static_cast<std::uint8_t>(i), m.name, m.x, m.y, m.width, m.height, monitor_is_primary(m)});
  }
  return out;
}

std::vector<proto::DisplayInfo> enumerate_displays() {
  auto r = list_displays();
  if (!r) return {};
  return std::move(*r);
}

}  // namespace tessary::app::host
