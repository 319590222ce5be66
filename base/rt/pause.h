#pragma once
// A timed pause on the caller's executor, for loops that wait before they try again.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/rt/asio.h"

namespace tessary::rt {

// Returns after `d`; throws operation_aborted when the caller is cancelled meanwhile.
asio::awaitable<void> pause(std::chrono::steady_clock::duration d);

}  // namespace tessary::rt
