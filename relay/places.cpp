#include "relay/places.h"

namespace tessary::relay {

std::size_t not_closed(const link::quic::Endpoint::Stats& stats) {
  return stats.connections > stats.closing ? stats.connections - stats.closing : 0;
}

std::size_t judged(const link::quic::Endpoint::Stats& stats) {
  const std::size_t open = not_closed(stats);
  const std::size_t not_yet = stats.open_unaccepted + stats.being_judged;
  return open > not_yet ? open - not_yet : 0;
}

}  // namespace tessary::relay
