#pragma once
// Which end of a session this program is. The values go on the wire: the relay hello's role
// and the direction bit of the session keys.

#include <cstdint>

namespace tessary::proto {

enum class Role : std::uint8_t { Host = 0, Controller = 1 };

}  // namespace tessary::proto
