#pragma once
// Genuine first Initial packets of distinct connection attempts, for tests and benchmarks that
// play a flood of forged handshakes: replayed from other ports, nobody answers their Retry.

#include <cstddef>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "link/quic/quic.h"

namespace tessary::link::testing {

// Starts `n` connection attempts from endpoints on 127.0.0.1 towards a socket that never answers
// and keeps the first Initial of each (retransmissions, which repeat the connection ID, are left
// out). Fewer when they don't all come within a few seconds per 500.
std::vector<quic::Bytes> capture_initials(boost::asio::thread_pool& pool, const quic::ClientConfig& config,
                                          std::size_t n);

}  // namespace tessary::link::testing
