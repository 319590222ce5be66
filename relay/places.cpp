/*
 * Splits by integer division: 4096 allowed give 3840 places, 3360 of them for signed-in sessions.
 */
#include "relay/places.h"

#include <algorithm>

namespace tessary::relay {

std::size_t places_for(std::size_t allowed) {
  return allowed > 1 ? allowed - std::max<std::size_t>(allowed / 16, 1) : allowed;
}

std::size_t signed_in_places(std::size_t places) { return places - places / 8; }

}  // namespace tessary::relay
