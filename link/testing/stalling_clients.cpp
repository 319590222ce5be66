#include "link/testing/stalling_clients.h"

#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <ngtcp2/ngtcp2.h>

#include "base/rt/timeout.h"

namespace tessary::link::testing {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kCidMax = 20;

// The connection ID a long-header packet carries as `dest` (or its source), empty when it isn't one.
std::string long_header_cid(const std::uint8_t* p, std::size_t len, bool dest) {
  ngtcp2_version_cid vc;
  if (len == 0 || !(p[0] & 0x80) || ngtcp2_pkt_decode_version_cid(&vc, p, len, kCidMax) != 0) return {};
  return dest ? std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen)
              : std::string(reinterpret_cast<const char*>(vc.scid), vc.scidlen);
}

// A QUIC version 1 Retry: a long header of type 3.
bool is_retry(const std::uint8_t* p, std::size_t len) { return len > 0 && (p[0] & 0x80) && ((p[0] & 0x30) >> 4) == 3; }

}  // namespace

struct StallingClients::Forwarder {
  std::shared_ptr<quic::UdpSocket> front, back;
  quic::Address client, server;
  enum class Phase { started, retried, stalled };
  struct Attempt {
    Phase phase = Phase::started;
    Clock::time_point since;
  };
  std::unordered_map<std::string, Attempt> attempts;  // by the client's connection ID
  Clock::time_point pruned = Clock::now();

  // One round of whatever has come in on either side.
  void pump(std::atomic<std::size_t>& started, std::atomic<std::size_t>& proven) {
    std::uint8_t buf[2048];
    for (;;) {
      ssize_t n = ::recv(front->native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      const auto len = static_cast<std::size_t>(n);
      const std::string cid = long_header_cid(buf, len, false);
      if (cid.empty()) continue;
      auto [it, fresh] = attempts.try_emplace(cid, Attempt{Phase::started, Clock::now()});
      if (fresh) ++started;
      if (it->second.phase == Phase::stalled) continue;
      if (it->second.phase == Phase::retried) {
        it->second.phase = Phase::stalled;  // this one carries the token: the last let through
        ++proven;
      }
      (void)back->send_to({buf, len}, server);
    }
    for (;;) {
      ssize_t n = ::recv(back->native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      const auto len = static_cast<std::size_t>(n);
      auto it = attempts.find(long_header_cid(buf, len, true));
      if (it == attempts.end() || it->second.phase != Phase::started) continue;
      if (!is_retry(buf, len)) {
        // Not asked to prove its address: the server keeps an unproven handshake, and nothing
        // of the client reaches it any more (its close least of all).
        it->second.phase = Phase::stalled;
        continue;
      }
      it->second.phase = Phase::retried;
      (void)front->send_to({buf, len}, client);
    }
    // Attempts long given up by the client side, looked for once a second.
    const auto now = Clock::now();
    if (now - pruned < std::chrono::seconds(1)) return;
    pruned = now;
    std::erase_if(attempts, [&](const auto& a) { return now - a.second.since > std::chrono::seconds(30); });
  }
};

StallingClients::StallingClients(asio::any_io_executor ex, quic::ClientConfig config, quic::Address server,
                                 proto::IpAddr source)
    : ex_(std::move(ex)), config_(std::move(config)), forwarder_(std::make_unique<Forwarder>()) {
  const quic::Address loopback{proto::IpAddr::v4(127, 0, 0, 1), 0};
  forwarder_->front = *quic::UdpSocket::bind(loopback);
  forwarder_->back = *quic::UdpSocket::bind({source, 0});
  // Room for a burst of attempts: the system's default buffer holds about 170 Initials.
  for (const auto& s : {forwarder_->front, forwarder_->back}) {
    int big = 8 << 20;
    ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  forwarder_->server = server;
  front_ = *forwarder_->front->local_address();
  client_ = *quic::Endpoint::create(ex_, *quic::UdpSocket::bind(loopback));
  forwarder_->client = *client_->local_address();
  thread_ = std::thread([this] {
    pollfd fds[2] = {{forwarder_->front->native_handle(), POLLIN, 0}, {forwarder_->back->native_handle(), POLLIN, 0}};
    while (!stop_.load()) {
      if (::poll(fds, 2, 50) > 0) forwarder_->pump(started_, proven_);
    }
  });
}

StallingClients::~StallingClients() {
  stop_ = true;
  thread_.join();
  client_->close();
}

void StallingClients::start(std::chrono::milliseconds give_up) {
  asio::co_spawn(
      asio::make_strand(ex_),
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
      [client = client_, to = front_, config = config_, give_up]() -> asio::awaitable<void> {
        (void)co_await rt::with_timeout(give_up, client->connect(to, config));
      },
      asio::detached);
}

}  // namespace tessary::link::testing
