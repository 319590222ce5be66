#pragma once
// The places the relay's connections hold, as its QUIC endpoint counts them. No I/O here.

#include <cstddef>

#include "link/quic/endpoint.h"

namespace tessary::relay {

// The connections not closed yet: those already closed are going, and their places with them.
std::size_t not_closed(const link::quic::Endpoint::Stats& stats);
// The connections that hold their places: not those already closed, nor newcomers still to be
// judged (in their handshake, waiting to be accepted, or handed out with their entry not yet
// decided), which the relay may yet refuse: making room for them would close others for places
// they may never take. A newcomer closed before it was handed out is left out once.
std::size_t judged(const link::quic::Endpoint::Stats& stats);

}  // namespace tessary::relay
