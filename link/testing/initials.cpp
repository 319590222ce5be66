/*
 * Collects real QUIC Initial packets by letting clients connect to a loopback socket that never
 * answers. Clients start in batches, and the calling thread polls the socket and keeps the first
 * datagram seen for each destination connection ID. The result may hold fewer than asked.
 */
#include "link/testing/initials.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <ngtcp2/ngtcp2.h>

#include "link/quic/endpoint.h"

namespace tessary::link::testing {

namespace asio = boost::asio;

std::vector<quic::Bytes> capture_initials(asio::thread_pool& pool, const quic::ClientConfig& config, std::size_t n) {
  using Clock = std::chrono::steady_clock;
  const quic::Address loopback{proto::IpAddr::v4(127, 0, 0, 1), 0};
  auto sink = *quic::UdpSocket::bind(loopback);
  int big = 64 << 20;
  ::setsockopt(sink->native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // The socket was bound to port 0, so the port the system chose has to be read back.
  auto to = *sink->local_address();
  std::vector<quic::Bytes> out;
  std::set<quic::Bytes> seen;
  while (out.size() < n) {
    auto client = *quic::Endpoint::create(pool.get_executor(), *quic::UdpSocket::bind(loopback));
    // For n = 1200 with nothing lost the batches are 500, 500 and 200. Counting up to the batch
    // size also keeps the result from exceeding n.
    std::size_t batch = std::min<std::size_t>(500, n - out.size());
    for (std::size_t i = 0; i < batch; ++i)
      asio::co_spawn(
          asio::make_strand(pool),
          // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
          [client, to, config]() -> asio::awaitable<void> { co_await client->connect(to, config); }, asio::detached);
    auto until = Clock::now() + std::chrono::seconds(5);
    std::size_t got = 0;
    while (got < batch && Clock::now() < until) {
      pollfd p{sink->native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      quic::Bytes buf(2048);
      ssize_t k = ::recv(sink->native_handle(), buf.data(), buf.size(), 0);
      if (k <= 0) continue;
      buf.resize(static_cast<std::size_t>(k));
      ngtcp2_version_cid vc;
      if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), buf.size(), 16) != 0) continue;
      // Unanswered clients send their Initial again under the same ID, so repeats are dropped
      // here.
      if (seen.insert(quic::Bytes(vc.dcid, vc.dcid + vc.dcidlen)).second) {
        out.push_back(std::move(buf));
        ++got;
      }
    }
    client->close();
    if (got == 0) break;  // nothing comes: give what there is
  }
  return out;
}

}  // namespace tessary::link::testing
