#pragma once
// An in-memory pair of connected QUIC connections with the same behaviour as the real ones
// (streams with FIN, reset and stop, flow-control back-pressure, stream limits, datagrams with a
// size limit, close reasons), deterministic and free of UDP, for tests of the layers above.

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "base/rt/wait.h"
#include "link/quic/quic.h"

namespace tessary::link::quic {

struct MemoryOptions {
  std::uint64_t max_streams_bidi = 0;  // streams each side may open towards the other at once
  std::uint64_t max_streams_uni = 256;
  std::uint64_t stream_window = 1u << 20;  // bytes a stream holds unread before writes wait
  std::size_t max_datagram_size = 1200;    // larger datagrams are refused; 0: no datagrams
  std::size_t datagram_queue = 256;        // unread datagrams beyond this drop the oldest
  std::string alpn = "tessary/1";
  Address client_address{proto::IpAddr::v4(127, 0, 0, 1), 50001};
  Address server_address{proto::IpAddr::v4(127, 0, 0, 1), 50002};
  Bytes client_certificate;  // what each side sees as the other's certificate
  Bytes server_certificate;
};

// First the client's end, second the server's.
std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> memory_pair(
    boost::asio::any_io_executor ex, MemoryOptions options = {});

// Ends both sides as an idle time-out would (each sees ErrorKind::idle_timeout).
void memory_idle_timeout(Connection& either);

inline constexpr std::uint64_t kConnectionRefused = 0x2;  // QUIC's CONNECTION_REFUSED

// Held connection attempts in memory, like an endpoint's with ServerConfig::hold_attempts. The
// test makes attempts arrive; what it gets is the client's end, which an attempt's refusal ends
// as a real refusal would (a remote transport error CONNECTION_REFUSED).
class MemoryAttempts final : public AttemptSource {
 public:
  explicit MemoryAttempts(boost::asio::any_io_executor ex, std::size_t bound = 64) : ex_(std::move(ex)), bound_(bound) {}
  // Refused at once while `bound` attempts wait or after close().
  std::shared_ptr<Connection> arrive(MemoryOptions options = {});
  Awaitable<std::unique_ptr<Attempt>> next_attempt() override;
  // Refuses what waits; next_attempt() gives null from now on.
  void close();
  // Attempts refused because too many waited or the source was closed.
  std::size_t refused() const;

 private:
  boost::asio::any_io_executor ex_;
  std::size_t bound_;
  mutable rt::WakeMutex mu_;
  rt::WaitList waiters_;
  std::deque<std::unique_ptr<Attempt>> held_;
  bool closed_ = false;
  std::size_t refused_ = 0;
};

}  // namespace tessary::link::quic
