#include "relay/places.h"

#include <algorithm>

namespace tessary::relay {

std::size_t places_for(std::size_t allowed) {
  return allowed > 1 ? allowed - std::max<std::size_t>(allowed / 16, 1) : allowed;
}

}  // namespace tessary::relay
