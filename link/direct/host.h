#pragma once
// The host's side of the direct path. One `DirectHost` per relay connection holds who expects a
// direct connection; `accept_direct` judges every connection attempt on the relay connection's
// endpoint against it; each session runs `host_direct_path`: offer rounds, hole punching,
// taking the controller's connection, then probing both paths and choosing the one for media.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/rt/handles.h"
#include "base/rt/watch.h"
#include "link/direct/choice.h"
#include "link/quic/quic.h"
#include "link/session/lane_table.h"
#include "link/session/paths.h"
#include "link/transport/candidates.h"
#include "link/transport/direct.h"
#include "proto/addr.h"

namespace tessary::link::quic {
class Endpoint;
class UdpSocket;
}  // namespace tessary::link::quic

namespace tessary::link {

// The durations of the host's direct path (tests shorten them).
struct DirectHostTimings {
  std::chrono::milliseconds answer_wait{10000};
  std::chrono::milliseconds connect_window{8000};
  std::chrono::milliseconds punch_interval{100};
  int punch_bursts = 30;
  std::array<std::chrono::milliseconds, 2> retry_delays{std::chrono::seconds(10), std::chrono::seconds(30)};
  std::chrono::milliseconds after_close{2000};
  std::chrono::milliseconds handler_deadline{8000};
  std::chrono::milliseconds probe_period{250};
  std::chrono::milliseconds lane_timeout{5000};
};

inline constexpr std::size_t kDirectHandlers = 8;
// Sent outside QUIC to open the way through NATs; a zero first byte is no QUIC packet.
inline constexpr std::array<std::uint8_t, 4> kPunchDatagram{0x00, 't', 'y', 'x'};

using DirectConnSender = rt::Sender<std::shared_ptr<quic::Connection>>;

// Who expects a direct connection on one relay connection of the host.
class DirectHost : public std::enable_shared_from_this<DirectHost> {
 public:
  DirectHost(Fingerprint fingerprint, std::shared_ptr<quic::AttemptSource> attempts,
             std::shared_ptr<quic::UdpSocket> socket, std::shared_ptr<quic::Connection> relay,
             DirectHostTimings timings = {}, ProbeTargets probes = public_probe_targets())
      : fingerprint_(fingerprint),
        attempts_(std::move(attempts)),
        socket_(std::move(socket)),
        relay_(std::move(relay)),
        timings_(timings),
        probes_(probes) {}
  DirectHost(const DirectHost&) = delete;
  DirectHost& operator=(const DirectHost&) = delete;

  const Fingerprint& fingerprint() const { return fingerprint_; }
  quic::AttemptSource& attempts() const { return *attempts_; }
  const std::shared_ptr<quic::UdpSocket>& socket() const { return socket_; }
  const std::shared_ptr<quic::Connection>& relay() const { return relay_; }
  const DirectHostTimings& timings() const { return timings_; }
  const ProbeTargets& probes() const { return probes_; }

  // A session's claim that it is in an offer round; attempts are refused while nobody claims.
  class WaitingGuard {
   public:
    explicit WaitingGuard(std::shared_ptr<DirectHost> h) : h_(std::move(h)) {}
    WaitingGuard(WaitingGuard&&) = default;
    ~WaitingGuard() {
      if (h_) h_->release_waiting();
    }

   private:
    std::shared_ptr<DirectHost> h_;
  };
  // A session's registration of its controller's fingerprint, for one connect window.
  class ExpectGuard {
   public:
    ExpectGuard(std::shared_ptr<DirectHost> h, const Fingerprint& fp) : h_(std::move(h)), fp_(fp) {}
    ExpectGuard(ExpectGuard&&) = default;
    ~ExpectGuard() {
      if (h_) h_->forget_expected(fp_);
    }

   private:
    std::shared_ptr<DirectHost> h_;
    Fingerprint fp_;
  };

  WaitingGuard take_waiting();
  // Connections presenting `fp` go to `tx` (replacing an earlier registration of `fp`).
  ExpectGuard expect(const Fingerprint& fp, DirectConnSender tx);
  std::size_t waiting() const;
  std::optional<DirectConnSender> awaited(const Fingerprint& fp) const;
  // Bumped on every registration; handlers wait on it for their fingerprint.
  rt::Watch<std::uint64_t>& registered() { return registered_; }

 private:
  void release_waiting();
  void forget_expected(const Fingerprint& fp);

  const Fingerprint fingerprint_;
  const std::shared_ptr<quic::AttemptSource> attempts_;
  const std::shared_ptr<quic::UdpSocket> socket_;
  const std::shared_ptr<quic::Connection> relay_;
  const DirectHostTimings timings_;
  const ProbeTargets probes_;
  mutable std::mutex m_;
  std::map<Fingerprint, DirectConnSender> awaited_;
  std::size_t waiting_ = 0;
  rt::Watch<std::uint64_t> registered_{0};
};

// The direct path's server role on the relay connection's endpoint: the direct certificate,
// any client certificate demanded, attempts held for accept_direct. Fails with
// bad_direct_cert_error when the certificate can't be installed.
Status install_direct_server(quic::Endpoint& endpoint, const DirectCert& cert);

// What the host's direct paths are given by its settings.
struct DirectSettings {
  DirectHostTimings timings;
  ProbeTargets probes = public_probe_targets();  // aimed at the test's own network in tests
  std::function<Result<DirectCert>()> certificate = generate_direct_cert;
};

// The runner's direct-path set-up on its relay connection: a fresh certificate, the server role
// on the connection's endpoint, the state. Errors: the certificate's, or bad_direct_cert_error.
Result<std::shared_ptr<DirectHost>> make_direct_host(std::shared_ptr<quic::Endpoint> endpoint,
                                                     std::shared_ptr<quic::Connection> relay,
                                                     const DirectSettings& settings = {});

// The acceptor: ends when the attempt source closes; aborting it aborts its handlers.
boost::asio::awaitable<void> accept_direct(std::shared_ptr<DirectHost> host);

// One echo of a probe, as the controller-message reader hands it on.
struct EchoIn {
  MediaPath path = MediaPath::Relay;
  std::uint64_t t = 0;
};

// Microseconds since the process's probe epoch (fixed on first use).
std::uint64_t probe_clock_us();

struct HostDirectInputs {
  std::uint64_t session_id = 0;
  proto::SocketAddr observed;  // the host as the relay sees it
  std::shared_ptr<DirectHost> host;
  std::shared_ptr<PathRegistry> paths;
  std::shared_ptr<ControlDatagramSender> datagrams;  // probes
  WeakSessionLanes lanes;  // where the controller's lanes on the direct connection go
  // Queues an offer on the control lane; false when the send queue refuses it.
  std::function<bool(const proto::DirectOffer&)> send_offer;
  rt::Receiver<proto::DirectOffer> answers;
  rt::Receiver<EchoIn> echoes;
  // Moves media (switch_media_path with the session's flow slot and keyframe request).
  std::function<void(bool use_direct, bool changed)> switch_media;
  std::shared_ptr<rt::Watch<bool>> started;  // true once the session has started
};

boost::asio::awaitable<void> host_direct_path(HostDirectInputs in);

}  // namespace tessary::link
