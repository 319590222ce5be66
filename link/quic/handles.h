#pragma once
// The handles the QUIC layer gives out for a connection of the real endpoint. Internal to link/quic.

#include <memory>

#include "link/quic/quic.h"

namespace tessary::link::quic {

struct ConnImpl;

// The application's handle of `c`; dropping it closes the connection (code 0).
std::shared_ptr<Connection> make_connection(std::shared_ptr<ConnImpl> c);

}  // namespace tessary::link::quic
