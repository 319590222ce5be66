#pragma once
// The controller's side of the direct path: answers each of the host's offers, connects to the
// host's addresses with the host's certificate pinned, and installs the first connection that
// gets its lane as the session's direct path until it closes or the host offers again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/rt/handles.h"
#include "link/quic/quic.h"
#include "link/session/lane_table.h"
#include "link/session/paths.h"
#include "link/transport/candidates.h"
#include "link/transport/direct.h"
#include "proto/addr.h"

namespace tessary::link::quic {
class Endpoint;
}  // namespace tessary::link::quic

namespace tessary::link {

inline constexpr const char* kNotThisHost = "the direct peer isn't this session's host";

// Accepts the host's certificate only when its SHA-256 is the offered fingerprint. Remembers a
// refusal so the round can say why rather than repeat the TLS layer's generic text.
class Pinned {
 public:
  explicit Pinned(const Fingerprint& expected) : expected_(expected), refused_(std::make_shared<std::atomic<bool>>()) {}
  bool operator()(const quic::PeerCertificate& pc) const {
    bool ok = pc.fingerprint == expected_;
    if (!ok) refused_->store(true);
    return ok;
  }
  bool refused() const { return refused_->load(); }
  const Fingerprint& fingerprint() const { return expected_; }

 private:
  Fingerprint expected_;
  std::shared_ptr<std::atomic<bool>> refused_;
};

struct ControllerDirectInputs {
  std::uint64_t session_id = 0;  // the relay's session id
  std::shared_ptr<quic::Endpoint> endpoint;  // the relay link's
  proto::SocketAddr observed;                // the controller as the relay sees it
  std::shared_ptr<PathRegistry> paths;
  rt::Receiver<proto::DirectOffer> offers;
  // Queues the answer on the control lane; what becomes of it isn't looked at.
  std::function<void(const proto::DirectOffer&)> answer;
  WeakSessionLanes lanes;  // where the host's lanes on the direct connection go
  ProbeTargets probes = public_probe_targets();
  std::chrono::milliseconds connect_deadline{8000};
  std::chrono::milliseconds lane_timeout{5000};
  // Made once per session; tests put an unusable one in its place.
  std::function<Result<DirectCert>()> certificate = generate_direct_cert;
};

// Runs until the offer channel closes or no certificate can be made; the session goes on either
// way. Run it on the session's strand.
boost::asio::awaitable<void> attempt_direct_path(ControllerDirectInputs in);

}  // namespace tessary::link
