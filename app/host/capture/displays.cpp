#include "app/host/capture/displays.h"

#include <algorithm>
#include <numeric>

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
  // Equal monitors keep the listing's order: their position breaks ties, as a stable sort would
  // (libstdc++ 12's stable_sort takes a buffer through a call that clang reports as deprecated).
  std::vector<std::size_t> order(monitors.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (order_monitors(monitors[a], monitors[b])) return true;
    if (order_monitors(monitors[b], monitors[a])) return false;
    return a < b;
  });
  std::vector<proto::DisplayInfo> out;
  for (std::size_t i = 0; i < order.size() && i < 256; ++i) {
    const Monitor& m = monitors[order[i]];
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
